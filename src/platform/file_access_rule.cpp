#include "platform/file_access_rule.h"

namespace qf {

namespace {

bool trusted(const UserIdentity& who, const UserIdentity& self) {
  return who == self || who == systemUser() || who.text() == kAdministratorsSid || who.text() == kTrustedInstallerSid;
}

// Well-known groups a person recognises better by name; an account by its
// name beside its SID, when it has one.
std::string named(const UserIdentity& who, const AccountNameOf& nameOf) {
  if (who.text() == "S-1-1-0") return "Everyone (S-1-1-0)";
  if (who.text() == "S-1-5-11") return "Authenticated Users (S-1-5-11)";
  if (who.text() == "S-1-5-32-545") return "Users (S-1-5-32-545)";
  if (nameOf) {
    if (const auto name = nameOf(who)) return *name + " (" + who.shown() + ")";
  }
  return who.shown();
}

}  // namespace

std::optional<AccessFault> findAccessFault(const FileAccess& access, const UserIdentity& self,
                                           const AccountNameOf& nameOf) {
  using namespace access;
  using Kind = AccessFault::Kind;
  if (!trusted(access.owner, self)) {
    return AccessFault{Kind::otherOwner, access.owner,
                       "owned by " + named(access.owner, nameOf) + ", who is neither you nor the system"};
  }
  if (!access.hasDacl) return AccessFault{Kind::noDacl, {}, "open to everyone: it has no access list"};
  const std::uint32_t changes = access.folder ? kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll
                                              : kWriteData | kAppendData | kWriteEa | kDelete | kWriteDac |
                                                    kWriteOwner | kGenericAll | kGenericWrite;
  for (const FileAccess::Entry& entry : access.entries) {
    if (entry.kind == FileAccess::Entry::Kind::deny || entry.inheritOnly) continue;
    if (entry.kind == FileAccess::Entry::Kind::other) {
      return AccessFault{
          Kind::unjudged, {}, "open to users its access list names in entries of a kind not judged here"};
    }
    if ((entry.mask & changes) != 0 && !trusted(entry.who, self)) {
      return AccessFault{Kind::writableBy, entry.who, "writable by " + named(entry.who, nameOf)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> whyOthersCanChange(const FileAccess& access, const UserIdentity& self) {
  auto fault = findAccessFault(access, self);
  if (!fault) return std::nullopt;
  return std::move(fault->reason);
}

}  // namespace qf
