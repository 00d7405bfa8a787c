#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_identity.h"

namespace qf {

// Whether users other than the trusted ones could change a file or folder,
// judged from its owner and its access entries as Windows keeps them (a
// security descriptor's owner and DACL). A pure function of that data, so
// that every case can be tested with made-up entries on any system; the
// Windows trusted_file.cpp reads the real ones. Safe from any thread.
//
// Trusted: the process's own user, LocalSystem, the Administrators group and
// TrustedInstaller, who own what the system installs. The rights that count:
//
// - a file: anything that changes its content or lets its name be replaced
//   (write, append, extended attributes, delete, change its access entries
//   or owner, and the generic write and all);
// - a folder: removing or replacing what it holds or the folder itself
//   (delete a child, delete, change its access entries or owner, generic
//   all). Adding names is allowed, as in a sticky folder: what a stranger
//   adds is theirs, and refused by its owner.
//
// Only allowing entries that apply to the object itself count (an
// inherit-only entry is for what is made inside). No DACL at all lets
// everyone do everything; an allowing entry of a kind not read here counts
// as a stranger's.
struct FileAccess {
  struct Entry {
    enum class Kind { allow, deny, other };
    Kind kind = Kind::allow;
    bool inheritOnly = false;
    UserIdentity who;        // the entry's SID
    std::uint32_t mask = 0;  // the rights it grants or denies
  };
  bool folder = false;
  UserIdentity owner;
  bool hasDacl = true;
  std::vector<Entry> entries;
};

// Rights as Windows numbers them.
namespace access {
inline constexpr std::uint32_t kWriteData = 0x2;   // a folder: add a file
inline constexpr std::uint32_t kAppendData = 0x4;  // a folder: add a folder
inline constexpr std::uint32_t kWriteEa = 0x10;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
}  // namespace access

// The SIDs trusted besides the process's own user.
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kTrustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What lets others change it, for a program to act on (the settings
// check's fix) and worded for a person.
struct AccessFault {
  enum class Kind {
    otherOwner,  // its owner, `who`, is not trusted
    noDacl,      // it has no access list: everyone may do anything
    writableBy,  // an entry lets `who` change it
    unjudged,    // an allowing entry of a kind not read here
  };
  Kind kind = Kind::otherOwner;
  UserIdentity who;
  std::string reason;  // "owned by S-1-5-21-..., who is neither you nor the system", "writable by Everyone (S-1-1-0)"
};

// The account name of a SID, for the reason (userNameOf); none is asked
// when it is empty, as in tests.
using AccountNameOf = std::function<std::optional<std::string>(const UserIdentity&)>;

// The first thing that lets others change it, or nothing when only the
// trusted could. `self` is the process's own user.
std::optional<AccessFault> findAccessFault(const FileAccess& access, const UserIdentity& self,
                                           const AccountNameOf& nameOf = {});

// findAccessFault's reason alone.
std::optional<std::string> whyOthersCanChange(const FileAccess& access, const UserIdentity& self);

}  // namespace qf
