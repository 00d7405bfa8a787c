#include "extension/request_line.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/value_print.h"

namespace qf {
namespace {

using qf::testing::jsonValue;

TEST(RequestLineTest, CompactJsonWithOneLineFeedAtTheEnd) {
  struct Case {
    Value message;
    std::string line;
  };
  const Case cases[] = {
      {Value::dictionary(std::vector<Value::Entry>{}), "{}\n"},
      {jsonValue(R"({"t":"poll"})"), "{\"t\":\"poll\"}\n"},
      {jsonValue(R"({ "x" : { "t" : "poll" } })"), "{\"x\":{\"t\":\"poll\"}}\n"},
      {jsonValue(R"({"a":[1, true, null, "s"]})"), "{\"a\":[1,true,null,\"s\"]}\n"},
      {Value::dictionary({{"s", Value::string("a\nb\r\n")}}), "{\"s\":\"a\\nb\\r\\n\"}\n"},
      {Value::dictionary({{"k\n", Value::string("\xc3\xa9")}}), "{\"k\\n\":\"\xc3\xa9\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeRequestLine(c.message), c.line) << c.line;
  }
}

TEST(RequestLineTest, LargerMessagesStayOneLineHoldingTheSameMessage) {
  const Value message = jsonValue(R"({
    "t": "poll", "text": "one\ntwo\rthree\u2028", "n": -1.5e3, "deep": {"a": [{"b": {}}, []]},
    "u": "\u00e9\ud834\udd1e", "empty": ""
  })");
  const auto line = makeRequestLine(message);
  ASSERT_TRUE(line);
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\r'), std::string::npos);
  EXPECT_EQ(line->find(' '), std::string::npos);
  EXPECT_NE(line->find("\"t\":\"poll\""), std::string::npos);
  EXPECT_EQ(readJson(*line), message);
}

// The host's way in: the line written while the frame's text is read, byte
// for byte the line the value's way gives, however the text is cut.
TEST(RequestLineWriterTest, WritesTheLineTheValueWayGives) {
  const std::string texts[] = {
      R"({"t":"poll"})",
      R"( { "x" : { "t" : "poll" }, "n": [1.5, -0, 1e2, 12345678901234567890] } )",
      R"({"s":"a\nb\r\n\u2028\u0000","k\n":"\u00e9\ud834\udd1e"})",
      R"({"a":1,"b":2,"a":{"c":[3]}})",
      R"({"n":1e400,"m":2,"n":3})",  // the number JSON cannot carry is replaced
  };
  for (const std::string& text : texts) {
    const std::optional<std::string> expected = makeRequestLine(*readJson(text));
    ASSERT_TRUE(expected) << text;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size()}) {
      RequestLineWriter writer(text.size());
      for (std::size_t at = 0; at < text.size(); at += piece) writer.write(std::string_view(text).substr(at, piece));
      EXPECT_EQ(writer.finish(), expected) << text << " in pieces of " << piece;
    }
  }
}

TEST(RequestLineWriterTest, NoLineWhereTheValueWayGivesNone) {
  const std::string texts[] = {
      "",
      "[]",
      "\"s\"",
      "null",
      "{",
      "{\"a\":1} {}",
      "{\"a\":\"\xff\"}",
      R"({"a":"\udc00"})",
      R"({"n":1e400})",
      R"({"a":[{"b":-1e999}]})",
  };
  for (const std::string& text : texts) {
    const std::optional<Value> value = readJson(text);
    ASSERT_FALSE(value && makeRequestLine(*value)) << text;
    RequestLineWriter writer;
    writer.write(text);
    EXPECT_FALSE(writer.finish()) << text;
  }
}

}  // namespace
}  // namespace qf
