#include "relay/relay_config.h"

#include <algorithm>

#include "relay/port_text.h"

namespace qf {

RelayConfig readRelayConfig(const Settings& settings) {
  RelayConfig config;
  config.host = settings.value(kHostVariable).value_or(kDefaultHost);
  config.port = parsePortText(settings.value(kPortVariable).value_or("")).value_or(kDefaultPort);
  std::vector<UserIdentity>& users = config.trustedServerUsers;
  const auto trust = [&users](const UserIdentity& user) {
    if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  };
  trust(currentUser());
  trust(systemUser());
  if (const auto named = settings.value(kServerUserVariable)) {
    if (const auto user = userNamed(*named)) trust(*user);
  }
  return config;
}

}  // namespace qf
