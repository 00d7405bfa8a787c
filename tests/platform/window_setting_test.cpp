// QF_EXT_WINDOW as the host reads it: digits from 1 to 64, and anything else
// the default, one message at a time.
#include "platform/window_setting.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(WindowSettingTest, ReadsDigitsWithinRangeAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::size_t> window;
  };
  const Case cases[] = {
      {"1", 1},
      {"8", 8},
      {"64", 64},
      {"008", 8},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"65", std::nullopt},
      {"100", std::nullopt},
      {"18446744073709551625", std::nullopt},  // 2^64 + 9: no wrapping round into range
      {"", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"+8", std::nullopt},
      {"-8", std::nullopt},
      {"8.0", std::nullopt},
      {"1e1", std::nullopt},
      {"eight", std::nullopt},
      {std::string("8\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWindowText(c.text), c.window) << '"' << c.text << '"';
    EXPECT_EQ(windowFromSetting(c.text), c.window.value_or(1)) << '"' << c.text << '"';
  }
  EXPECT_EQ(windowFromSetting(std::nullopt), 1u);
}

}  // namespace
}  // namespace qf
