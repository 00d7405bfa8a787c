#include "platform/file_access_rule.h"

namespace qf {

namespace {

bool trusted(const UserIdentity& who, const UserIdentity& self) {
  return who == self || who == systemUser() || who.text() == kAdministratorsSid || who.text() == kTrustedInstallerSid;
}

// Well-known groups a person recognises better by name.
std::string named(const UserIdentity& who) {
  if (who.text() == "S-1-1-0") return "Everyone (S-1-1-0)";
  if (who.text() == "S-1-5-11") return "Authenticated Users (S-1-5-11)";
  if (who.text() == "S-1-5-32-545") return "Users (S-1-5-32-545)";
  return who.shown();
}

}  // namespace

std::optional<std::string> whyOthersCanChange(const FileAccess& access, const UserIdentity& self) {
  using namespace access;
  if (!trusted(access.owner, self)) return "owned by " + named(access.owner) + ", who is neither you nor the system";
  if (!access.hasDacl) return std::string("open to everyone: it has no access list");
  const std::uint32_t changes = access.folder ? kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll
                                              : kWriteData | kAppendData | kWriteEa | kDelete | kWriteDac |
                                                    kWriteOwner | kGenericAll | kGenericWrite;
  for (const FileAccess::Entry& entry : access.entries) {
    if (entry.kind == FileAccess::Entry::Kind::deny || entry.inheritOnly) continue;
    if (entry.kind == FileAccess::Entry::Kind::other) {
      return "open to users its access list names in entries of a kind not judged here";
    }
    if ((entry.mask & changes) != 0 && !trusted(entry.who, self)) return "writable by " + named(entry.who);
  }
  return std::nullopt;
}

}  // namespace qf
