#include "platform/process_environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ProcessEnvironmentTest, TellsAbsentFromEmpty) {
  ::setenv("QF_TEST_EMPTY", "", 1);
  ::setenv("QF_TEST_SPACES", " a b ", 1);
  ::unsetenv("QF_TEST_ABSENT");
  const ProcessEnvironment env = ProcessEnvironment::current();
  EXPECT_EQ(env.value("QF_TEST_EMPTY"), "");
  EXPECT_EQ(env.value("QF_TEST_SPACES"), " a b ");
  EXPECT_EQ(env.value("QF_TEST_ABSENT"), std::nullopt);
  EXPECT_EQ(env.value("qf_test_empty"), std::nullopt);  // exact names only
  EXPECT_EQ(env.value("QF_TEST_EMPT"), std::nullopt);
}

TEST(ProcessEnvironmentTest, IsASnapshot) {
  ::setenv("QF_TEST_LATER", "before", 1);
  const ProcessEnvironment env = ProcessEnvironment::current();
  ::setenv("QF_TEST_LATER", "after", 1);
  EXPECT_EQ(env.value("QF_TEST_LATER"), "before");
}

}  // namespace
}  // namespace qf
