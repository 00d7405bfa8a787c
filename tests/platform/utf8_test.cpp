#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(Utf8Test, StrictValidation) {
  struct Case {
    std::string_view bytes;
    std::size_t validPrefix;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, 0},
      {"plain ascii text, longer than eight"sv, 35},
      {"nul \0 inside"sv, 12},
      {"\xc3\xa9"sv, 2},          // U+00E9
      {"\xe2\x82\xac"sv, 3},      // U+20AC
      {"\xf0\x9f\x98\x80"sv, 4},  // U+1F600
      {"\xf4\x8f\xbf\xbf"sv, 4},  // U+10FFFF
      {"ab\xc3"sv, 2},            // cut off
      {"ab\xe2\x82"sv, 2},        // cut off
      {"\xc0\xaf"sv, 0},          // overlong
      {"\xe0\x80\xaf"sv, 0},      // overlong
      {"\xf0\x80\x80\xaf"sv, 0},  // overlong
      {"\xed\xa0\x80"sv, 0},      // surrogate
      {"\xf4\x90\x80\x80"sv, 0},  // above U+10FFFF
      {"\xff"sv, 0},
      {"a\x80"sv, 1},  // lone continuation
      {"12345678\xc3\xa9xyz"sv, 13},
      {"1234567\xc3\xa9"sv, 9},  // multi-byte across the eight-byte step
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8Prefix(c.bytes), c.validPrefix) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(isValidUtf8(c.bytes), c.validPrefix == c.bytes.size());
  }
}

}  // namespace
}  // namespace qf
