#include "platform/system_version.h"

#include <atomic>
#include <cstdint>

namespace qf {

namespace {

std::uint64_t pack(OperatingSystemVersion v) {
  return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(v.majorVersion)) << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint16_t>(v.minorVersion)) << 16) |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(v.patchVersion));
}

std::atomic<std::uint64_t> runningVersion{pack({11, 0, 0})};

}  // namespace

const std::string_view SFExtensionMessageKey = "qf.extension-message";

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version) noexcept {
  return runningVersion.load(std::memory_order_relaxed) >= pack(version);
}

void setRunningOperatingSystemVersion(OperatingSystemVersion version) noexcept {
  runningVersion.store(pack(version), std::memory_order_relaxed);
}

}  // namespace qf
