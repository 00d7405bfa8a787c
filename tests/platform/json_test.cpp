#include "platform/json.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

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
  for (double d : {1.5, -0.25, 1e300, 5e-324, 0.1, 1.1705040990577347, 131944308.43458271, 0.0073654421759409994,
                   1.3927926388013963e-143}) {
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
      {"0e2147483648", 0.0},
      {"1e-2147483649", 0.0},
      {"-2.5E+00000000000000000002", -250.0},
      {"1e2147483648", HUGE_VAL},
      {"-1e99999999999999999999", -HUGE_VAL},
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

// An object read as text: the same dictionary as through a tree, kept as its
// compact text until something needs all of it.
TEST(JsonObjectTextTest, ReadsTheSameDictionaryAsTheTree) {
  const std::string text = R"( {"ok": true, "n": [1, 2.5, "x"], "d": {"e": null}, "n": -1, "k\n": "v"} )";
  const std::optional<Value> v = readJsonObject(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), Value::Kind::dictionary);
  EXPECT_TRUE(v->isStringKeyedDictionary());
  EXPECT_EQ(v->size(), 4u);  // "n" once
  ASSERT_TRUE(v->jsonText());
  EXPECT_EQ(v->jsonText()->text, R"({"ok":true,"n":-1,"d":{"e":null},"k\n":"v"})");
  EXPECT_TRUE(v->jsonText()->holdable);
  EXPECT_EQ(*v, *readJson(text));
  EXPECT_EQ(v->entries().size(), 4u);
  EXPECT_EQ(writeJson(*v), writeJson(*readJson(text)));
  // In a dictionary or an array, it counts as its tree.
  EXPECT_EQ(Value::array({*v}), Value::array({*readJson(text)}));
  EXPECT_EQ(Value::dictionary({{"r", *v}}).find("r"), readJson(text));

  for (const char* notObject : {"[]", "1", "\"s\"", "", "{", "{} {}"})
    EXPECT_FALSE(readJsonObject(notObject)) << notObject;
}

TEST(JsonObjectTextTest, FindsOneMemberWithoutTheRest) {
  const Value v = *readJsonObject(
      R"({"reason":"closed","x":{"reason":"inner"},"s":"\"reason\":1","a\nb":[1e1],"reason":"no-reply","t":1})");
  struct Case {
    const char* key;
    std::optional<Value> member;
  };
  const Case cases[] = {
      {"reason", Value::string("no-reply")},  // the later one
      {"x", Value::dictionary({{"reason", Value::string("inner")}})},
      {"a\nb", Value::array({Value::number(10)})},
      {"t", Value::integer(1)},
      {"inner", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(v.find(c.key), c.member) << c.key;
  // A key written only inside a string, or only deeper down, is no member.
  EXPECT_FALSE(readJsonObject(R"({"s":"\"ok\":1","x":{"ok":2}})")->find("ok"));
}

TEST(JsonObjectTextTest, ANumberJsonCannotCarryIsKeptButNeverWritten) {
  const Value v = *readJsonObject(R"({"n":1e400,"m":1})");
  ASSERT_TRUE(v.jsonText());
  EXPECT_FALSE(v.jsonText()->holdable);
  EXPECT_EQ(*v.find("n")->asNumber(), HUGE_VAL);
  EXPECT_EQ(v, *readJson(R"({"n":1e400,"m":1})"));
  std::string out = "kept";
  EXPECT_FALSE(appendJson(v, out));
  EXPECT_EQ(appendJsonWithin(v, 1, out), JsonFit::notJson);  // whatever its size
  EXPECT_EQ(out, "kept");
}

TEST(JsonObjectTextTest, ItsTreeIsBuiltOnceWhoeverAsksFirst) {
  const Value v = *readJsonObject(R"({"a":[1,2,3],"b":{"c":"d"}})");
  std::vector<std::thread> threads;
  std::vector<const void*> trees(4);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    threads.emplace_back([&, i] { trees[i] = v.jsonTree(); });
  }
  for (std::thread& t : threads) t.join();
  for (const void* tree : trees) EXPECT_EQ(tree, trees[0]);
  EXPECT_NE(trees[0], nullptr);
}

TEST(JsonWriterTest, WritesWithinABoundOrNotAtAll) {
  const Value tree = Value::dictionary({{"s", Value::string("abcdef")}});  // {"s":"abcdef"}: 14 bytes
  const Value text = *readJsonObject(R"({"s":"abcdef"})");
  for (const Value& v : {tree, text}) {
    std::string out = "head";
    EXPECT_EQ(appendJsonWithin(v, 13, out), JsonFit::tooLarge);
    EXPECT_EQ(out, "head");
    EXPECT_EQ(appendJsonWithin(v, 14, out), JsonFit::written);
    EXPECT_EQ(out, R"(head{"s":"abcdef"})");
  }
  std::string out;
  EXPECT_EQ(appendJsonWithin(Value::dictionary({{"n", Value::number(NAN)}}), 1, out), JsonFit::notJson);
  EXPECT_EQ(appendJsonWithin(Value(), 3, out), JsonFit::tooLarge);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace qf
