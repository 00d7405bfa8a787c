#include "platform/user_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace qf {

namespace {

// Runs a reentrant user database look-up with a buffer that grows until the
// entry fits; the entry found, or nothing.
template <class LookUp>
std::optional<passwd> lookUpUser(std::vector<char>& buffer, LookUp lookUp) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = lookUp(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
}

}  // namespace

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
  std::vector<char> buffer;
  const std::optional<passwd> entry =
      lookUpUser(buffer, [&name](passwd* into, char* at, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), into, at, size, found);
      });
  if (!entry) return std::nullopt;
  return UserIdentity::ofUid(static_cast<std::uint32_t>(entry->pw_uid));
}

std::optional<std::string> userNameOf(const UserIdentity& user) {
  const std::optional<std::uint32_t> uid = user.uid();
  if (!uid) return std::nullopt;
  std::vector<char> buffer;
  const std::optional<passwd> entry =
      lookUpUser(buffer, [&uid](passwd* into, char* at, std::size_t size, passwd** found) {
        return ::getpwuid_r(static_cast<uid_t>(*uid), into, at, size, found);
      });
  if (!entry || entry->pw_name == nullptr) return std::nullopt;
  return std::string(entry->pw_name);
}

}  // namespace qf
