// The probe the connection tests hand their completions: it must catch a
// completion that runs twice, and one that is dropped without running.
#include "support/completion_probe.h"

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qf::testing {
namespace {

using Probe = CompletionProbe<std::optional<std::string>, bool>;

TEST(CompletionProbeTest, RecordsArgumentsThreadAndOrder) {
  Probe first;
  Probe second;
  int thenRan = 0;
  auto a = first.completion([&] { ++thenRan; });
  auto b = second.completion();
  EXPECT_FALSE(first.ran());
  std::thread([&] { a(std::string("x"), true); }).join();
  b(std::nullopt, false);
  ASSERT_TRUE(first.await());
  EXPECT_EQ(first.arguments(), Probe::Arguments(std::string("x"), true));
  EXPECT_NE(first.thread(), std::this_thread::get_id());
  EXPECT_EQ(second.thread(), std::this_thread::get_id());
  EXPECT_LT(first.order(), second.order());
  EXPECT_EQ(thenRan, 1);
}

TEST(CompletionProbeTest, FailsWhenACompletionRunsTwiceOrIsDroppedWithoutRunning) {
  EXPECT_NONFATAL_FAILURE(
      {
        Probe probe;
        auto done = probe.completion();
        done(std::nullopt, false);
        done(std::nullopt, false);
      },
      "ran a second time");
  EXPECT_NONFATAL_FAILURE(
      {
        Probe probe;
        std::function<void(std::optional<std::string>, bool)> copy;
        {
          auto done = probe.completion();
          copy = done;
        }
        copy = nullptr;  // the last copy goes
      },
      "destroyed without having run");
}

}  // namespace
}  // namespace qf::testing
