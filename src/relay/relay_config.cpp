#include "relay/relay_config.h"

#include "relay/port_text.h"

namespace qf {

RelayConfig readRelayConfig(const ProcessEnvironment& environment) {
  RelayConfig config;
  config.host = environment.value(kHostVariable).value_or(kDefaultHost);
  config.port = parsePortText(environment.value(kPortVariable).value_or("")).value_or(kDefaultPort);
  return config;
}

}  // namespace qf
