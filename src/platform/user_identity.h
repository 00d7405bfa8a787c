#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// A user of this machine, as the system tells users apart: a uid on Linux
// (held as its decimal digits), a security identifier on Windows ("S-1-5-21-
// ..."). Opaque beyond equality, order and how a person reads it; a made-up
// text is a user nobody is.
class UserIdentity {
 public:
  UserIdentity() = default;  // nobody
  explicit UserIdentity(std::string text) : text_(std::move(text)) {}
  static UserIdentity ofUid(std::uint32_t uid) { return UserIdentity(std::to_string(uid)); }

  const std::string& text() const noexcept { return text_; }
  // The uid it holds; nothing for a text that is no uid (a SID).
  std::optional<std::uint32_t> uid() const noexcept;
  // For a person: "uid 1000" for a uid, anything else as it stands.
  std::string shown() const;

  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
  friend std::strong_ordering operator<=>(const UserIdentity&, const UserIdentity&) = default;

 private:
  std::string text_;
};

// The user this process acts as (its effective uid; its token's user on
// Windows), which is also the owner of every socket it makes.
UserIdentity currentUser();

// Whether this process may change what belongs to the whole machine: it runs
// as root, or on Windows with the Administrators group in its token (an
// elevated process).
bool runsAsAdministrator();

// The system's own account, which the system lets into everything anyway:
// root (uid 0), or LocalSystem (S-1-5-18) on Windows.
UserIdentity systemUser();

// The user that `text` names: on Linux a decimal uid when it is all digits,
// else a user name from the system's user database; on Windows a security
// identifier in its text form, else an account name ("DOMAIN\name" or
// "name"). Nothing for an unknown name, an empty text or a number that is no
// uid. Safe from any thread; a name may cost a look-up in the user database
// (files, or a directory service).
std::optional<UserIdentity> userNamed(std::string_view text);

// The user database's name for `user` ("DOMAIN\name" on Windows), or
// nothing when it has none. Safe from any thread; may cost a look-up in the
// user database.
std::optional<std::string> userNameOf(const UserIdentity& user);

}  // namespace qf
