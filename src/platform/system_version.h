#pragma once

#include <string_view>

namespace qf {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};

// The operating-system version test. The answer is set by whoever runs the
// runtime (the stdio host, a test); until set, the running system counts as
// 11.0.0. Safe from any thread.
bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) noexcept;
void setRunningOperatingSystemVersion(OperatingSystemVersion version) noexcept;

// The key under which messages and replies travel from version 11.0.0 on.
// Read it only after the version test said yes.
extern const std::string_view SFExtensionMessageKey;

}  // namespace qf
