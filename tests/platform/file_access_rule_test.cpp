#include "platform/file_access_rule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using Entry = FileAccess::Entry;
using Kind = Entry::Kind;

// Whose access entries let others change a file or a folder, judged from
// made-up owners and entries as a Windows security descriptor holds them.
TEST(FileAccessRuleTest, OnlyTheTrustedMayChangeAFileOrReplaceWhatAFolderHolds) {
  const UserIdentity self("S-1-5-21-1-2-3-1001");
  const UserIdentity stranger("S-1-5-21-1-2-3-1002");
  const UserIdentity everyone("S-1-1-0");
  const UserIdentity users("S-1-5-32-545");
  const UserIdentity admins(kAdministratorsSid);
  const UserIdentity installer(kTrustedInstallerSid);
  const Entry ownFull{Kind::allow, false, self, access::kGenericAll};
  const Entry everyoneReads{Kind::allow, false, everyone, 0x120089};  // FILE_GENERIC_READ
  const struct {
    const char* what;
    bool folder;
    UserIdentity owner;
    bool hasDacl;
    std::vector<Entry> entries;
    bool trusted;
  } cases[] = {
      {"own file, own entries, everyone reads", false, self, true, {ownFull, everyoneReads}, true},
      {"the system's file", false, systemUser(), true, {ownFull}, true},
      {"the Administrators' file", false, admins, true, {{Kind::allow, false, admins, access::kGenericAll}}, true},
      {"TrustedInstaller's folder",
       true,
       installer,
       true,
       {{Kind::allow, false, installer, access::kGenericAll}},
       true},
      {"a stranger's file", false, stranger, true, {ownFull}, false},
      {"no access list: open to all", false, self, false, {}, false},
      {"everyone may write the file",
       false,
       self,
       true,
       {ownFull, {Kind::allow, false, everyone, access::kWriteData}},
       false},
      {"users may append to the file", false, self, true, {{Kind::allow, false, users, access::kAppendData}}, false},
      {"a stranger may delete the file", false, self, true, {{Kind::allow, false, stranger, access::kDelete}}, false},
      {"a stranger may change its entries",
       false,
       self,
       true,
       {{Kind::allow, false, stranger, access::kWriteDac}},
       false},
      {"a stranger may write with the generic right",
       false,
       self,
       true,
       {{Kind::allow, false, stranger, access::kGenericWrite}},
       false},
      {"a stranger may only change its times",
       false,
       self,
       true,
       {{Kind::allow, false, stranger, access::kWriteAttributes}},
       true},
      {"everyone may add names to the folder",
       true,
       self,
       true,
       {{Kind::allow, false, everyone, access::kWriteData | access::kAppendData}},
       true},
      {"everyone may delete what the folder holds",
       true,
       self,
       true,
       {{Kind::allow, false, everyone, access::kDeleteChild}},
       false},
      {"a stranger may take the folder",
       true,
       self,
       true,
       {{Kind::allow, false, stranger, access::kWriteOwner}},
       false},
      {"a stranger's entry only for what is made inside",
       false,
       self,
       true,
       {{Kind::allow, true, stranger, access::kGenericAll}},
       true},
      {"a stranger denied", false, self, true, {{Kind::deny, false, stranger, access::kGenericAll}, ownFull}, true},
      {"an allowing entry of a kind not judged", false, self, true, {ownFull, {Kind::other, false, {}, 0}}, false},
  };
  for (const auto& c : cases) {
    FileAccess access{c.folder, c.owner, c.hasDacl, c.entries};
    const auto why = whyOthersCanChange(access, self);
    EXPECT_EQ(!why.has_value(), c.trusted) << c.what << ": " << why.value_or("trusted");
  }
}

// What is at fault, for a fix to act on, and for a person: whom an entry
// lets write or who owns it, by the account's name beside its SID where one
// is known, a well-known group by its own.
TEST(FileAccessRuleTest, SaysWhoCouldChangeIt) {
  using Fault = AccessFault::Kind;
  const UserIdentity self("S-1-5-21-1-2-3-1001");
  const UserIdentity bob("S-1-5-21-1-2-3-1002");
  const AccountNameOf names = [&bob](const UserIdentity& who) -> std::optional<std::string> {
    if (who == bob) return "PC\\bob";
    return std::nullopt;
  };
  const struct {
    const char* what;
    FileAccess access;
    Fault kind;
    UserIdentity who;
    std::string reason;
  } cases[] = {
      {"Everyone may write",
       {false, self, true, {{Kind::allow, false, UserIdentity("S-1-1-0"), access::kGenericWrite}}},
       Fault::writableBy,
       UserIdentity("S-1-1-0"),
       "writable by Everyone (S-1-1-0)"},
      {"a named account may delete what the folder holds",
       {true, self, true, {{Kind::allow, false, bob, access::kDeleteChild}}},
       Fault::writableBy,
       bob,
       "writable by PC\\bob (S-1-5-21-1-2-3-1002)"},
      {"owned by an account with a name",
       {false, bob, true, {}},
       Fault::otherOwner,
       bob,
       "owned by PC\\bob (S-1-5-21-1-2-3-1002), who is neither you nor the system"},
      {"owned by one without",
       {false, UserIdentity("S-1-5-21-9"), true, {}},
       Fault::otherOwner,
       UserIdentity("S-1-5-21-9"),
       "owned by S-1-5-21-9, who is neither you nor the system"},
      {"no access list", {false, self, false, {}}, Fault::noDacl, {}, "open to everyone: it has no access list"},
      {"an entry of a kind not judged",
       {false, self, true, {{Kind::other, false, {}, 0}}},
       Fault::unjudged,
       {},
       "open to users its access list names in entries of a kind not judged here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fault = findAccessFault(c.access, self, names);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->who, c.who);
    EXPECT_EQ(fault->reason, c.reason);
  }
  // Without names, the SID alone.
  const FileAccess bobs{false, bob, true, {}};
  EXPECT_EQ(whyOthersCanChange(bobs, self), "owned by S-1-5-21-1-2-3-1002, who is neither you nor the system");
}

}  // namespace
}  // namespace qf
