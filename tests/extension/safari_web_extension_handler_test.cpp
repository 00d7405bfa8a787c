#include "extension/safari_web_extension_handler.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/extension_context.h"
#include "platform/extension_item.h"
#include "platform/system_version.h"
#include "support/fake_companion.h"
#include "support/test_environment.h"
#include "support/value_print.h"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

// One echoing companion for the whole binary. The shared link reads where it
// is on first use, so the variables are set before any test runs.
FakeCompanion* companion = nullptr;

class CompanionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<FakeCompanion>(echo());
    companion = server_.get();
    testing::setEnvironment("QF_EXT_HOST", "127.0.0.1");
    testing::setEnvironment("QF_EXT_PORT", std::to_string(server_->port()).c_str());
  }
  void TearDown() override {
    companion = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<FakeCompanion> server_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CompanionEnvironment);

// A platform object that is not an extension item.
class Opaque final : public ForeignObject {};

Value item(std::optional<Value> userInfo) {
  return Value::object(std::make_shared<NSExtensionItem>(std::move(userInfo)));
}

Value info(std::string_view key, Value message) { return Value::dictionary({{key, std::move(message)}}); }

const std::string_view kLegacyKey = "message";

// Everything one request was completed with.
struct Completion {
  int calls = 0;
  std::vector<Value> items;
  bool hadHandler = false;
};

Completion run(std::optional<std::vector<Value>> inputItems) {
  Completion done;
  NSExtensionContext context(std::move(inputItems),
                             [&](std::vector<Value> items, NSExtensionContext::CompletionHandler handler) {
                               ++done.calls;
                               done.items = std::move(items);
                               done.hadHandler = static_cast<bool>(handler);
                             });
  SafariWebExtensionHandler().beginRequest(context);
  return done;
}

// The reply of a request completed as it must be: once, with one item whose
// user info holds the reply under `key` and nothing else.
Value replyOf(const Completion& done, std::string_view key) {
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.hadHandler);
  if (done.items.size() != 1) {
    ADD_FAILURE() << done.items.size() << " items";
    return Value();
  }
  const auto out = done.items[0].asObject<NSExtensionItem>();
  if (!out || !out->userInfo()) {
    ADD_FAILURE() << "not an item with user info";
    return Value();
  }
  EXPECT_EQ(out->userInfo()->size(), 1u);
  const auto reply = out->userInfo()->find(key);
  if (!reply) {
    ADD_FAILURE() << "no reply under " << key;
    return Value();
  }
  return *reply;
}

const Value& badMessage() {
  static const Value v = jsonValue(R"({"ok":false,"reason":"bad-message"})");
  return v;
}

class SafariWebExtensionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { setRunningOperatingSystemVersion({11, 0, 0}); }
  void TearDown() override { setRunningOperatingSystemVersion({11, 0, 0}); }

  // Runs a request that must not touch the network, and returns its reply.
  Value runOffline(std::optional<std::vector<Value>> inputItems, std::string_view key) {
    const std::size_t connections = companion->connectionCount();
    const std::size_t lines = companion->allLines().size();
    const Value reply = replyOf(run(std::move(inputItems)), key);
    EXPECT_EQ(companion->connectionCount(), connections);
    EXPECT_EQ(companion->allLines().size(), lines);
    return reply;
  }
};

TEST_F(SafariWebExtensionHandlerTest, RequestWithoutAMessageIsAnsweredBadMessage) {
  const std::string_view key = SFExtensionMessageKey;
  const Value good = info(key, jsonValue(R"({"n":1})"));
  struct Case {
    const char* name;
    std::optional<std::vector<Value>> inputItems;
  };
  const Case cases[] = {
      {"no input items", std::nullopt},
      {"empty input items", std::vector<Value>{}},
      {"first item a string", std::vector<Value>{Value::string("item"), item(good)}},
      {"first item a dictionary", std::vector<Value>{good, item(good)}},
      {"first item another object", std::vector<Value>{Value::object(std::make_shared<Opaque>()), item(good)}},
      {"no user info", std::vector<Value>{item(std::nullopt), item(good)}},
      {"user info not a dictionary", std::vector<Value>{item(Value::array({good}))}},
      {"no entry under the key", std::vector<Value>{item(info("other", jsonValue(R"({"n":1})")))}},
      {"entry under the legacy key only", std::vector<Value>{item(info(kLegacyKey, jsonValue(R"({"n":1})")))}},
      {"key that is not a string",
       std::vector<Value>{item(Value::dictionary({{Value::array({Value::string(key)}), jsonValue(R"({"n":1})")}}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOffline(c.inputItems, key), badMessage());
  }
}

TEST_F(SafariWebExtensionHandlerTest, MessageThatIsNotAStringKeyedJsonDictionaryIsAnsweredBadMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value message;
  };
  const Case cases[] = {
      {"array", jsonValue(R"([{"n":1}])")},
      {"empty array", Value::array({})},
      {"string", Value::string("{\"n\":1}")},
      {"integer", Value::integer(1)},
      {"number", Value::number(2.5)},
      {"boolean", Value::boolean(true)},
      {"null", Value()},
      {"other object", Value::object(std::make_shared<Opaque>())},
      {"extension item", item(info(SFExtensionMessageKey, jsonValue("{}")))},
      {"one key not a string",
       Value::dictionary({{Value::string("a"), Value::integer(1)}, {Value::integer(2), Value::integer(2)}})},
      {"null key", Value::dictionary({{Value(), Value::integer(1)}})},
      // What JSON cannot carry, one row per kind; json_test holds every case.
      {"a number JSON cannot carry, deep inside",
       Value::dictionary({{"x", Value::array({Value::dictionary({{"y", Value::number(nan)}})})}})},
      {"another object inside", Value::dictionary({{"x", Value::object(std::make_shared<Opaque>())}})},
      {"a key that is not a string, inside",
       Value::dictionary({{"x", Value::dictionary({{Value::integer(1), Value()}})}})},
      {"text that is not UTF-8", Value::dictionary({{"x", Value::string("\xff")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runOffline(std::vector<Value>{item(info(SFExtensionMessageKey, c.message))}, SFExtensionMessageKey),
              badMessage());
  }
}

TEST_F(SafariWebExtensionHandlerTest, ValidMessageIsRelayedAndItsReplyStoredUnchanged) {
  // The companion echoes, so the reply is the message as the server read it.
  const Value message = jsonValue(R"({"ok":true,"n":1,"x":2.5,"deep":{"a":[1,null,false,"\u00e9"]},"s":""})");
  const std::size_t lines = companion->allLines().size();
  EXPECT_EQ(replyOf(run(std::vector<Value>{item(info(SFExtensionMessageKey, message))}), SFExtensionMessageKey),
            message);
  const auto all = companion->allLines();
  ASSERT_EQ(all.size(), lines + 1);
  EXPECT_EQ(jsonValue(all.back()), message);
}

TEST_F(SafariWebExtensionHandlerTest, EmptyDictionaryAndLineFeedsTravelAsOneLine) {
  struct Case {
    Value message;
    std::string line;  // as the server reads it, without its LF
  };
  const Case cases[] = {
      {Value::dictionary(std::vector<Value::Entry>{}), "{}"},
      {Value::dictionary({{"s", Value::string("one\ntwo")}}), R"({"s":"one\ntwo"})"},
      {Value::dictionary({{"t", Value::string("poll")}}), R"({"t":"poll"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t lines = companion->allLines().size();
    EXPECT_EQ(replyOf(run(std::vector<Value>{item(info(SFExtensionMessageKey, c.message))}), SFExtensionMessageKey),
              c.message);
    const auto all = companion->allLines();
    ASSERT_EQ(all.size(), lines + 1);  // a raw line feed would have made two
    EXPECT_EQ(all.back(), c.line);
  }
}

TEST_F(SafariWebExtensionHandlerTest, MessageKeyFollowsTheSystemVersion) {
  struct Case {
    OperatingSystemVersion version;
    std::string_view key;
    std::string_view otherKey;
  };
  const Case cases[] = {
      {{10, 14, 0}, kLegacyKey, SFExtensionMessageKey},
      {{10, 15, 7}, kLegacyKey, SFExtensionMessageKey},
      {{11, 0, 0}, SFExtensionMessageKey, kLegacyKey},
      {{13, 2, 1}, SFExtensionMessageKey, kLegacyKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.majorVersion) + "." + std::to_string(c.version.minorVersion) + "." +
                 std::to_string(c.version.patchVersion));
    setRunningOperatingSystemVersion(c.version);
    const Value message = Value::dictionary({{"version", Value::integer(c.version.majorVersion)}});
    // Read and answered under the version's key; the other key is not looked at.
    EXPECT_EQ(replyOf(run(std::vector<Value>{item(info(c.key, message))}), c.key), message);
    EXPECT_EQ(runOffline(std::vector<Value>{item(info(c.otherKey, message))}, c.key), badMessage());
    const Value both = Value::dictionary({{c.key, message}, {c.otherKey, Value::string("elsewhere")}});
    EXPECT_EQ(replyOf(run(std::vector<Value>{item(both)}), c.key), message);
  }
}

TEST_F(SafariWebExtensionHandlerTest, FailureRepliesOfTheLinkArePassedOnUnchanged) {
  // Echoed back, this poll reads as a dead connection; the link returns it
  // without a retry, and the handler hands it on as it came.
  const Value message = jsonValue(R"({"t":"poll","ok":false,"reason":"no-reply","extra":[1]})");
  EXPECT_EQ(replyOf(run(std::vector<Value>{item(info(SFExtensionMessageKey, message))}), SFExtensionMessageKey),
            message);
  // The link recovers on the next message.
  const Value next = jsonValue(R"({"n":2})");
  EXPECT_EQ(replyOf(run(std::vector<Value>{item(info(SFExtensionMessageKey, next))}), SFExtensionMessageKey), next);
}

TEST_F(SafariWebExtensionHandlerTest, NestedRequestsAreEachCompletedOnceWithTheirOwnReply) {
  constexpr int kRequests = 8;
  std::vector<std::future<Completion>> done;
  for (int i = 0; i < kRequests; ++i) {
    done.push_back(std::async(std::launch::async, [i] {
      const Value message = Value::dictionary({{"id", Value::integer(i)}});
      return run(std::vector<Value>{item(info(SFExtensionMessageKey, message))});
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(done[i].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(replyOf(done[i].get(), SFExtensionMessageKey), Value::dictionary({{"id", Value::integer(i)}}));
  }
}

}  // namespace
}  // namespace qf::testing
