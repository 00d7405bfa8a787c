#include "relay/relay_config.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(RelayConfigTest, HostIsTakenAsGivenAndPortFallsBackTo8078) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Variables variables;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", 8078},
      {{{"QF_EXT_HOST", ""}}, "", 8078},  // set but empty is not absent
      {{{"QF_EXT_HOST", " localhost "}}, " localhost ", 8078},
      {{{"QF_EXT_HOST", "\tcompanion.local\n"}}, "\tcompanion.local\n", 8078},
      {{{"QF_EXT_HOST", "::1"}, {"QF_EXT_PORT", "9000"}}, "::1", 9000},
      {{{"QF_EXT_PORT", "+9000"}}, "127.0.0.1", 9000},
      {{{"QF_EXT_PORT", "0"}}, "127.0.0.1", 0},  // 0 is a port like any other
      {{{"QF_EXT_PORT", "-000"}}, "127.0.0.1", 0},
      {{{"QF_EXT_PORT", ""}}, "127.0.0.1", 8078},
      {{{"QF_EXT_PORT", " 9000"}}, "127.0.0.1", 8078},
      {{{"QF_EXT_PORT", "65536"}}, "127.0.0.1", 8078},
      {{{"QF_EXT_PORT", "-1"}}, "127.0.0.1", 8078},
      {{{"qf_ext_host", "elsewhere"}, {"QF_EXT_PORT_", "9000"}, {"QF_EXT_HOSTNAME", "x"}}, "127.0.0.1", 8078},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.variables) shown += name + "=\"" + value + "\" ";
    const RelayConfig config = readRelayConfig(ProcessEnvironment(c.variables));
    EXPECT_EQ(config.host, c.host) << shown;
    EXPECT_EQ(config.port, c.port) << shown;
  }
}

TEST(RelayConfigTest, TrustsOwnUserRootAndTheNamedServerUser) {
  struct Case {
    std::optional<std::string> serverUser;  // QF_EXT_SERVER_USER, when set
    std::optional<UserIdentity> added;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"4242", UserIdentity::ofUid(4242)},  {"root", systemUser()}, {"0", systemUser()},
      {"", std::nullopt},           {"no-such-user-of-qf", std::nullopt},  // an unknown name adds nobody
      {"4294967295", std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> variables;
    if (c.serverUser) variables.emplace("QF_EXT_SERVER_USER", *c.serverUser);
    const RelayConfig config = readRelayConfig(ProcessEnvironment(variables));
    std::set<UserIdentity> expected{currentUser(), systemUser()};
    if (c.added) expected.insert(*c.added);
    const std::set<UserIdentity> got(config.trustedServerUsers.begin(), config.trustedServerUsers.end());
    EXPECT_EQ(got, expected) << "QF_EXT_SERVER_USER=" << c.serverUser.value_or("(unset)");
    EXPECT_EQ(got.size(), config.trustedServerUsers.size()) << "each user once";
    EXPECT_EQ(config.host, "127.0.0.1");
  }
}

}  // namespace
}  // namespace qf
