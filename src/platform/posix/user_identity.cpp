#include "platform/user_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace qf {

UserIdentity currentUser() { return UserIdentity::ofUid(static_cast<std::uint32_t>(::geteuid())); }

bool runsAsAdministrator() { return ::geteuid() == 0; }

UserIdentity systemUser() { return UserIdentity::ofUid(0); }

std::optional<UserIdentity> userNamed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    std::uint64_t value = 0;
    for (char ch : text) {
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      if (value > 0xffff'ffffu) return std::nullopt;
    }
    // (uid_t)-1 means "no user" to the kernel's calls.
    if (value == 0xffff'ffffu) return std::nullopt;
    return UserIdentity::ofUid(static_cast<std::uint32_t>(value));
  }
  const std::string name(text);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserIdentity::ofUid(static_cast<std::uint32_t>(found->pw_uid));
  }
}

}  // namespace qf
