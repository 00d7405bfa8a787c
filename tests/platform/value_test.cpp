#include "platform/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/extension_item.h"

namespace qf {
namespace {

TEST(ValueTest, TellsStringKeyedDictionariesFromEverythingElse) {
  const auto item = std::make_shared<const NSExtensionItem>();
  struct Case {
    const char* what;
    Value value;
    bool stringKeyed;
  };
  const Case cases[] = {
      {"empty dictionary", Value::dictionary({}), true},
      {"string keys, JSON values", Value::dictionary({{"a", Value::integer(1)}, {"b", Value()}}), true},
      {"string keys, a foreign value", Value::dictionary({{"a", Value::object(item)}}), true},
      {"string keys, NaN value", Value::dictionary({{"a", Value::number(NAN)}}), true},
      {"one integer key", Value::dictionary(std::vector<Value::Entry>{{Value::integer(1), Value()}}), false},
      {"string and null keys",
       Value::dictionary(std::vector<Value::Entry>{{Value::string("a"), Value()}, {Value(), Value()}}), false},
      {"array", Value::array({Value::integer(1)}), false},
      {"string", Value::string("{}"), false},
      {"number", Value::number(1.5), false},
      {"boolean", Value::boolean(true), false},
      {"null", Value(), false},
      {"foreign object", Value::object(item), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.isStringKeyedDictionary(), c.stringKeyed) << c.what;
}

TEST(ValueTest, KindsAndAccessors) {
  EXPECT_EQ(Value().kind(), Value::Kind::null);
  EXPECT_EQ(Value::boolean(false).asBool(), false);
  EXPECT_EQ(Value::integer(-7).asInteger(), -7);
  EXPECT_EQ(Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()).kind(), Value::Kind::unsignedInteger);
  EXPECT_EQ(Value::number(2.5).asNumber(), 2.5);
  EXPECT_EQ(Value::string("\xff\xfe").asString(), "\xff\xfe");  // bytes kept as given
  EXPECT_FALSE(Value::string("1").asInteger());
  EXPECT_FALSE(Value::integer(1).asString());

  const auto item = std::make_shared<const NSExtensionItem>();
  const Value wrapped = Value::object(item);
  EXPECT_EQ(wrapped.kind(), Value::Kind::object);
  EXPECT_EQ(wrapped.asObject<NSExtensionItem>(), item);
  EXPECT_EQ(Value::string("x").asObject<NSExtensionItem>(), nullptr);
}

TEST(ValueTest, FindMatchesOnlyStringKeys) {
  const Value mixed = Value::dictionary(std::vector<Value::Entry>{
      {Value::integer(1), Value::string("by number")},
      {Value::string("1"), Value::string("by text")},
      {Value::string("k"), Value::object(std::make_shared<const NSExtensionItem>())},
  });
  EXPECT_EQ(mixed.find("1"), Value::string("by text"));
  EXPECT_EQ(mixed.find("k")->kind(), Value::Kind::object);
  EXPECT_FALSE(mixed.find("2"));

  const Value plain = Value::dictionary({{"a", Value::array({Value::integer(1), Value::string("two")})}});
  const Value a = *plain.find("a");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.item(1), Value::string("two"));
  EXPECT_TRUE(a.item(2).isNull());
  EXPECT_FALSE(Value::array({}).find("a"));
}

TEST(ValueTest, ChildViewsOutliveTheirParent) {
  Value child;
  {
    const Value parent = Value::dictionary({{"inner", Value::dictionary({{"x", Value::string("kept")}})}});
    child = *parent.find("inner");
  }
  EXPECT_EQ(child.find("x"), Value::string("kept"));
}

TEST(ValueTest, StructuralEquality) {
  EXPECT_EQ(Value::dictionary({{"a", Value::integer(1)}, {"b", Value::boolean(true)}}),
            Value::dictionary({{"b", Value::boolean(true)}, {"a", Value::integer(1)}}));
  EXPECT_NE(Value::dictionary({{"a", Value::integer(1)}}), Value::dictionary({{"a", Value::integer(2)}}));
  EXPECT_NE(Value::number(NAN), Value::number(NAN));
  const auto item = std::make_shared<const NSExtensionItem>();
  EXPECT_EQ(Value::array({Value::object(item)}), Value::array({Value::object(item)}));
  EXPECT_NE(Value::array({Value::object(item)}),
            Value::array({Value::object(std::make_shared<const NSExtensionItem>())}));
  EXPECT_EQ(Value(), Value());
}

TEST(ValueTest, EntriesListEveryKeyOfAnyKind) {
  const Value d = Value::dictionary(
      std::vector<Value::Entry>{{Value::boolean(true), Value::integer(1)}, {Value::string("s"), Value::integer(2)}});
  const auto entries = d.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, Value::boolean(true));
  EXPECT_EQ(entries[1].second, Value::integer(2));
  EXPECT_EQ(Value::dictionary({{"x", Value()}}).entries().at(0).first, Value::string("x"));
}

}  // namespace
}  // namespace qf
