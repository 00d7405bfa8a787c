#include "host/session/reply_frame.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/native_frame.h"

namespace qf {
namespace {

std::pair<std::uint32_t, std::string> decode(const ReplyFrame& reply) {
  const std::string frame = reply.bytes();
  return {testing::frameLength(frame.data()), frame.substr(4)};
}

TEST(ReplyFrameTest, FramesTheReplyAsJson) {
  const auto [length, body] = decode(encodeReplyFrame(Value::dictionary({{"ok", Value::boolean(true)}})));
  EXPECT_EQ(body, R"({"ok":true})");
  EXPECT_EQ(length, body.size());
}

TEST(ReplyFrameTest, ReplacesWhatCannotBeFramed) {
  struct Case {
    const char* what;
    Value reply;
    std::string_view reason;
  };
  const Case cases[] = {
      {"above 1 MiB", Value::dictionary({{"big", Value::string(std::string(kMaxOutgoingFrame, 'a'))}}), kReplyTooLarge},
      {"not representable", Value::dictionary({{"n", Value::number(INFINITY)}}), kReplyNotJson},
  };
  for (const Case& c : cases) {
    const auto [length, body] = decode(encodeReplyFrame(c.reply));
    EXPECT_EQ(length, body.size()) << c.what;
    const auto parsed = readJson(body);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->find("ok"), Value::boolean(false)) << c.what;
    EXPECT_EQ(parsed->find("reason"), Value::string(c.reason)) << c.what;
  }
}

TEST(ReplyFrameTest, AReplyOfExactlyTheLimitPasses) {
  // {"b":"..."} is 8 bytes around the string.
  const Value reply = Value::dictionary({{"b", Value::string(std::string(kMaxOutgoingFrame - 8, 'a'))}});
  const auto [length, body] = decode(encodeReplyFrame(reply));
  EXPECT_EQ(length, kMaxOutgoingFrame);
  EXPECT_EQ(readJson(body), reply);
}

// A reply read from the companion's line lends its text to the frame; the
// limits are the same as for any reply.
TEST(ReplyFrameTest, AReplyReadAsTextIsFramedFromItsText) {
  const std::optional<Value> reply = readJsonObject(R"({ "ok" : true, "n" : 1.50, "ok" : false })");
  ASSERT_TRUE(reply);
  const ReplyFrame frame = encodeReplyFrame(*reply);
  EXPECT_EQ(frame.head().size(), 4u);
  EXPECT_EQ(frame.lent().data(), reply->jsonText()->text.data());  // not a copy
  const auto [length, body] = decode(frame);
  EXPECT_EQ(body, R"({"ok":false,"n":1.5E0})");
  EXPECT_EQ(length, body.size());

  struct Case {
    const char* what;
    std::string line;
    std::string_view reason;  // empty: framed as it is
  };
  const std::string limit = R"({"b":")" + std::string(kMaxOutgoingFrame - 8, 'a') + R"("})";
  const std::string above = R"({"b":")" + std::string(kMaxOutgoingFrame - 7, 'a') + R"("})";
  const Case cases[] = {
      {"exactly the limit", limit, ""},
      {"a byte above it", above, kReplyTooLarge},
      // White space does not count: it is not written.
      {"the limit once written", R"({ "b" : ")" + std::string(kMaxOutgoingFrame - 8, 'a') + R"(" })", ""},
      {"1e400", R"({"n":1e400})", kReplyNotJson},
      {"an exponent beyond an int", R"({"n":1e2147483648})", kReplyNotJson},
      {"1e400 and above the limit", R"({"n":1e400,"b":")" + std::string(kMaxOutgoingFrame, 'a') + R"("})",
       kReplyNotJson},
  };
  for (const Case& c : cases) {
    const auto [length, body] = decode(encodeReplyFrame(*readJsonObject(c.line)));
    EXPECT_EQ(length, body.size()) << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(length, kMaxOutgoingFrame) << c.what;
      EXPECT_EQ(readJson(body), readJson(c.line)) << c.what;
    } else {
      EXPECT_EQ(readJson(body)->find("reason"), Value::string(c.reason)) << c.what;
    }
  }
}

}  // namespace
}  // namespace qf
