#include "host/frame_queue.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

IncomingFrame bytes(std::size_t n, char c = 'x') { return IncomingFrame{false, std::string(n, c)}; }

TEST(FrameQueueTest, KeepsOrderAndDrainsAfterClose) {
  FrameQueue queue(1000);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(queue.push(bytes(1, c)));
  queue.close();
  EXPECT_EQ(queue.pop()->payload, "a");
  EXPECT_EQ(queue.pop()->payload, "b");
  EXPECT_EQ(queue.pop()->payload, "c");
  EXPECT_FALSE(queue.pop());
  EXPECT_FALSE(queue.push(bytes(1)));
}

TEST(FrameQueueTest, AFloodWaitsForRoom) {
  FrameQueue queue(100);
  ASSERT_TRUE(queue.push(bytes(60)));
  auto second = std::async(std::launch::async, [&] { return queue.push(bytes(60)); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // 120 bytes would exceed the bound
  EXPECT_EQ(queue.pop()->payload.size(), 60u);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST(FrameQueueTest, AFrameLargerThanTheBoundPassesWhenEmpty) {
  FrameQueue queue(10);
  auto big = std::async(std::launch::async, [&] { return queue.push(bytes(1000)); });
  ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(big.get());
  EXPECT_EQ(queue.pop()->payload.size(), 1000u);
}

TEST(FrameQueueTest, PopWaitsForAFrameOrClose) {
  FrameQueue queue(10);
  auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  queue.close();
  ASSERT_EQ(popped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(popped.get());
}

}  // namespace
}  // namespace qf
