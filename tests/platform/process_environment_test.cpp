#include "platform/process_environment.h"
#include "support/test_environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ProcessEnvironmentTest, TellsAbsentFromEmpty) {
  testing::setEnvironment("QF_TEST_EMPTY", "");
  testing::setEnvironment("QF_TEST_SPACES", " a b ");
  testing::unsetEnvironment("QF_TEST_ABSENT");
  const ProcessEnvironment env = ProcessEnvironment::current();
  EXPECT_EQ(env.value("QF_TEST_EMPTY"), "");
  EXPECT_EQ(env.value("QF_TEST_SPACES"), " a b ");
  EXPECT_EQ(env.value("QF_TEST_ABSENT"), std::nullopt);
  // Exact names only, but for the case of letters where the system ignores it (Windows).
  const std::optional<std::string> otherCase =
      EnvironmentNameOrder::kIgnoresCase ? std::optional<std::string>("") : std::nullopt;
  EXPECT_EQ(env.value("qf_test_empty"), otherCase);
  EXPECT_EQ(env.value("QF_TEST_EMPT"), std::nullopt);
}

TEST(ProcessEnvironmentTest, IsASnapshot) {
  testing::setEnvironment("QF_TEST_LATER", "before");
  const ProcessEnvironment env = ProcessEnvironment::current();
  testing::setEnvironment("QF_TEST_LATER", "after");
  EXPECT_EQ(env.value("QF_TEST_LATER"), "before");
}

}  // namespace
}  // namespace qf
