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

TEST(FileAccessRuleTest, SaysWhoCouldChangeIt) {
  const UserIdentity self("S-1-5-21-1-2-3-1001");
  const FileAccess everyoneWrites{
      false, self, true, {{Kind::allow, false, UserIdentity("S-1-1-0"), access::kGenericWrite}}};
  EXPECT_EQ(whyOthersCanChange(everyoneWrites, self), "writable by Everyone (S-1-1-0)");
  const FileAccess strangers{false, UserIdentity("S-1-5-21-9"), true, {}};
  EXPECT_EQ(whyOthersCanChange(strangers, self), "owned by S-1-5-21-9, who is neither you nor the system");
}

}  // namespace
}  // namespace qf
