#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_settings.h"
#include "platform/settings.h"
#include "platform/user_identity.h"

namespace qf {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 8078;

// Where the companion server is, and whose it may be.
struct RelayConfig {
  std::string host;
  std::uint16_t port;
  // The users who may own the server's end of a loopback connection.
  std::vector<UserIdentity> trustedServerUsers;
};

// QF_EXT_HOST unchanged when set (even empty or with spaces), else 127.0.0.1;
// QF_EXT_PORT when readable as a port, else 8078. The trusted users are this
// process's own, root, and the one QF_EXT_SERVER_USER names (a user name or a
// uid), for a companion run under a service account; a name that is no user
// adds nobody. Each read the same way whether it comes from the environment
// or a file. Never fails.
RelayConfig readRelayConfig(const Settings& settings);

}  // namespace qf
