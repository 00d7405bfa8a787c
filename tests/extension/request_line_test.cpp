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

}  // namespace
}  // namespace qf
