#include "host/reply_frame.h"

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
      {"above 1 MiB", Value::dictionary({{"big", Value::string(std::string(kMaxOutgoingFrame, 'a'))}}),
       kReplyTooLarge},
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

}  // namespace
}  // namespace qf
