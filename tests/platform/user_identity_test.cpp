#include "platform/user_identity.h"

#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(UserIdentityTest, NamedByDecimalUidOrByUserName) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"0", 0},
      {"65534", 65534},
      {"001000", 1000},
      {"4294967294", 4294967294u},
      {"4294967295", std::nullopt},  // (uid_t)-1: no user
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"root", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1000", std::nullopt},
      {" 1000", std::nullopt},
      {"1000 ", std::nullopt},
      {"0x10", std::nullopt},
      {"root ", std::nullopt},
      {"no-such-user-of-qf", std::nullopt},
      {std::string("root\0x", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<UserIdentity> expected = c.uid ? std::optional(UserIdentity::ofUid(*c.uid)) : std::nullopt;
    EXPECT_EQ(userNamed(c.text), expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qf
