// The process-wide link, in a binary of its own: its single test controls the
// process's first use of the link.
#include "relay/relay_link.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/safari_web_extension_handler.h"
#include "platform/extension_context.h"
#include "platform/extension_item.h"
#include "platform/system_version.h"
#include "support/fake_companion.h"
#include "support/test_environment.h"
#include "support/value_print.h"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;

void pointAt(const FakeCompanion& server) {
  testing::setEnvironment("QF_EXT_HOST", "127.0.0.1");
  testing::setEnvironment("QF_EXT_PORT", std::to_string(server.port()).c_str());
}

// Runs one request with `message` under the current message key, and returns
// the reply it completed with.
Value request(std::optional<Value> message) {
  std::optional<Value> userInfo;
  if (message) userInfo = Value::dictionary({{SFExtensionMessageKey, *message}});
  std::vector<Value> items{Value::object(std::make_shared<NSExtensionItem>(userInfo))};
  Value reply;
  NSExtensionContext context(items, [&](std::vector<Value> out, NSExtensionContext::CompletionHandler) {
    reply = *out.at(0).asObject<NSExtensionItem>()->userInfo()->find(SFExtensionMessageKey);
  });
  SafariWebExtensionHandler().beginRequest(context);
  return reply;
}

TEST(SharedLinkTest, FirstValidMessageCreatesTheOneLinkFromTheEnvironmentOfThatMoment) {
  FakeCompanion before, chosen, later;
  setRunningOperatingSystemVersion({11, 0, 0});

  // Rejected messages never reach the link, so it does not exist yet.
  pointAt(before);
  const Value bad = jsonValue(R"({"ok":false,"reason":"bad-message"})");
  EXPECT_EQ(request(std::nullopt), bad);
  EXPECT_EQ(request(Value::array({})), bad);
  EXPECT_EQ(request(Value::dictionary({{"x", Value::number(std::nan(""))}})), bad);

  // Many threads at once, first use: one link, configured from the
  // environment as it is now.
  pointAt(chosen);
  constexpr int kThreads = 8;
  std::vector<QFRelayLink*> seen(kThreads, nullptr);
  {
    std::atomic<int> waiting{kThreads};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        seen[i] = &QFRelayLink::shared();
      });
    }
  }
  EXPECT_EQ(std::set<QFRelayLink*>(seen.begin(), seen.end()).size(), 1u);

  EXPECT_EQ(request(jsonValue(R"({"n":1})")), jsonValue(R"({"n":1})"));
  EXPECT_EQ(chosen.allLines(), std::vector<std::string>{R"({"n":1})"});

  // Later changes to the environment change nothing.
  pointAt(later);
  testing::setEnvironment("QF_EXT_HOST", "");
  EXPECT_EQ(request(jsonValue(R"({"n":2})")), jsonValue(R"({"n":2})"));
  EXPECT_EQ(chosen.allLines(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(&QFRelayLink::shared(), seen[0]);

  EXPECT_EQ(before.connectionCount(), 0u);
  EXPECT_EQ(later.connectionCount(), 0u);
}

}  // namespace
}  // namespace qf::testing
