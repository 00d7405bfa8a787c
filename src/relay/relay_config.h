#pragma once

#include <cstdint>
#include <string>

#include "platform/process_environment.h"

namespace qf {

inline constexpr const char* kHostVariable = "QF_EXT_HOST";
inline constexpr const char* kPortVariable = "QF_EXT_PORT";
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 8078;

// Where the companion server is.
struct RelayConfig {
  std::string host;
  std::uint16_t port;
};

// QF_EXT_HOST unchanged when set (even empty or with spaces), else 127.0.0.1;
// QF_EXT_PORT when readable as a port, else 8078. Never fails.
RelayConfig readRelayConfig(const ProcessEnvironment& environment);

}  // namespace qf
