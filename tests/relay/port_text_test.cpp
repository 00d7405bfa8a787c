#include "relay/port_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(PortTextTest, ReadsDecimalPortsAndRejectsEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"9000", 9000},
      {"+9000", 9000},
      {"0009000", 9000},
      {"000000000000000000000080", 80},
      {"65535", 65535},
      {"+65535", 65535},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"655350", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // no wrap-around
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"-000", 0},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"-0001", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-9000", std::nullopt},
      {"--0", std::nullopt},
      {"9000+", std::nullopt},
      {" 9000", std::nullopt},
      {"9000 ", std::nullopt},
      {"\t9000", std::nullopt},
      {"9000\n", std::nullopt},
      {"\n9000", std::nullopt},
      {"+ 9000", std::nullopt},
      {"90a0", std::nullopt},
      {"9000.0", std::nullopt},
      {"0x1F", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("90\0"
                   "00",
                   5),
       std::nullopt},
      {"\xd9\xa9\xd9\xa0\xd9\xa0\xd9\xa0", std::nullopt},                  // Arabic-Indic digits 9000
      {"\xef\xbc\x99\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90", std::nullopt},  // fullwidth digits 9000
      {"9\xef\xbc\x90", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsePortText(c.text), c.port) << "text \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace qf
