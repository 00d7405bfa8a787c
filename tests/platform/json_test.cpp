#include "platform/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/extension_item.h"

namespace qf {
namespace {

TEST(JsonWriterTest, WritesCompactStandardJson) {
  struct Case {
    Value value;
    const char* json;
  };
  const Case cases[] = {
      {Value::dictionary({}), "{}"},
      {Value::dictionary({{"t", Value::string("poll")}}), R"({"t":"poll"})"},
      {Value::dictionary({{"a", Value::array({Value::integer(1), Value(), Value::boolean(false)})}}),
       R"({"a":[1,null,false]})"},
      {Value::string("line\nfeed\r\"q\"\\ \x01"), R"("line\nfeed\r\"q\"\\ \u0001")"},
      {Value::string("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {Value::integer(-42), "-42"},
      {Value::unsignedInteger(18446744073709551615ULL), "18446744073709551615"},
      {Value(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(writeJson(c.value), c.json) << c.json;
}

TEST(JsonWriterTest, NumbersReadBackEqual) {
  // Shortest forms of doubles, which a faster, inexact conversion gets wrong in the last digit.
  for (double d : {1.5, -0.25, 1e300, 5e-324, 0.1, 1.1705040990577347, 131944308.43458271,
                   0.0073654421759409994, 1.3927926388013963e-143}) {
    const auto text = writeJson(Value::number(d));
    ASSERT_TRUE(text);
    EXPECT_EQ(readJson(*text)->asNumber(), d) << *text;
  }
}

TEST(JsonWriterTest, RefusesWhatJsonCannotRepresent) {
  const auto item = std::make_shared<const NSExtensionItem>();
  struct Case {
    const char* what;
    Value value;
  };
  const Case cases[] = {
      {"NaN", Value::dictionary({{"x", Value::number(NAN)}})},
      {"infinity", Value::array({Value::number(std::numeric_limits<double>::infinity())})},
      {"minus infinity", Value::number(-std::numeric_limits<double>::infinity())},
      {"foreign object", Value::dictionary({{"x", Value::object(item)}})},
      {"bare foreign object", Value::object(item)},
      {"non-string key", Value::dictionary(std::vector<Value::Entry>{{Value::integer(1), Value()}})},
      {"non-string key, deep",
       Value::dictionary({{"a", Value::array({Value::dictionary(std::vector<Value::Entry>{{Value(), Value()}})})}})},
      {"invalid UTF-8 string", Value::dictionary({{"x", Value::string("\xc3")}})},
      {"invalid UTF-8 key", Value::dictionary({{"\xff", Value::integer(1)}})},
      {"surrogate in UTF-8", Value::string("\xed\xa0\x80")},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(appendJson(c.value, out)) << c.what;
    EXPECT_EQ(out, "kept") << c.what;
  }
}

TEST(JsonWriterTest, DeepNestingDoesNotExhaustTheStack) {
  Value v = Value::number(NAN);
  for (int i = 0; i < 1500; ++i) v = Value::array({v});
  EXPECT_FALSE(writeJson(v));
}

TEST(JsonReaderTest, ReadsStandardJsonAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ok":true,"n":[1,2.5,"x"]})", true},
      {" \t{\"a\" : 1}\r\n ", true},
      {"[]", true},
      {"\"text\"", true},
      {"null", true},
      {"", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":\"\xff\"}", false},
      {"NaN", false},
      {"// c\n{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(readJson(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonReaderTest, WriterOutputReadsBackEqual) {
  const Value v = Value::dictionary({{"s", Value::string("a\nb\t\"c\"\xe2\x82\xac")},
                                     {"n", Value::integer(-3)},
                                     {"d", Value::number(0.5)},
                                     {"nested", Value::dictionary({{"t", Value::string("poll")}})}});
  const auto text = writeJson(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_EQ(readJson(*text), v);
}

TEST(JsonReaderTest, NumbersAreReadExactly) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.1705040990577347", 1.1705040990577347},
      {"26773405.582702518", 26773405.582702518},
      {"0e400", 0.0},
      {"1e-400", 0.0},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1e400", HUGE_VAL},
  };
  for (const Case& c : cases) {
    const auto v = readJson(std::string("[") + c.text + "]");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->item(0).asNumber(), c.value) << c.text;
  }
  EXPECT_EQ(readJson("12345678901234567890")->kind(), Value::Kind::unsignedInteger);
  EXPECT_EQ(readJson("-42")->asInteger(), -42);
}

TEST(JsonReaderTest, NestingIsLimited) {
  const std::string ok = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_TRUE(readJson(ok));
  EXPECT_FALSE(readJson(deep));
}

}  // namespace
}  // namespace qf
