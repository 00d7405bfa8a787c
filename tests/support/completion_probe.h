#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace qf::testing {

// The order of completion runs, shared by probes of every kind.
inline std::uint64_t nextCompletionOrder() {
  static std::atomic<std::uint64_t> runs{0};
  return ++runs;
}

// A completion to hand to the code under test, in the manner of Beast's test
// handler: it records its arguments, the thread it ran on and its place among
// the runs of every probe, and fails the running test when it runs a second
// time, or when its last copy is destroyed without its having run (a
// completion that had to run was dropped). Copies of a probe share one
// record. Safe from any thread.
//
//   SendProbe sent;
//   c->send("x", true, sent.completion());
//   ASSERT_TRUE(sent.await());
//   EXPECT_FALSE(std::get<0>(sent.arguments()));
template <typename... Args>
class CompletionProbe {
 public:
  using Arguments = std::tuple<std::decay_t<Args>...>;

  // The completion; one per probe. `then`, when given, runs on the
  // completion's thread after its run is recorded (to signal a semaphore, or
  // to look at something as it was then), and the probe counts as run once
  // `then` has returned.
  std::function<void(Args...)> completion(std::function<void()> then = {}) {
    {
      std::lock_guard<std::mutex> g(record_->mutex);
      EXPECT_FALSE(record_->handedOut) << "a probe hands out one completion";
      record_->handedOut = true;
    }
    return [guard = std::make_shared<Guard>(record_), then = std::move(then)](Args... args) {
      Record& r = *guard->record;
      {
        std::lock_guard<std::mutex> g(r.mutex);
        if (++r.runs > 1) {
          ADD_FAILURE() << "a completion ran a second time";
          return;
        }
        r.arguments.emplace(std::move(args)...);
        r.thread = std::this_thread::get_id();
        r.order = nextCompletionOrder();
      }
      if (then) then();
      std::lock_guard<std::mutex> g(r.mutex);
      r.finished = true;
      r.cv.notify_all();
    };
  }

  // Waits, at most `timeout`, for the completion to have run.
  bool await(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> g(record_->mutex);
    return record_->cv.wait_for(g, timeout, [this] { return record_->finished; });
  }
  bool ran() const { return await(std::chrono::milliseconds(0)); }

  // What the run recorded; only once it has run.
  Arguments arguments() const {
    std::lock_guard<std::mutex> g(record_->mutex);
    EXPECT_TRUE(record_->finished) << "read before the completion ran";
    return record_->arguments.value_or(Arguments{});
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->thread;
  }
  // Larger for a later run, across every probe of the process.
  std::uint64_t order() const {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->order;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    bool handedOut = false;
    int runs = 0;
    bool finished = false;
    std::optional<Arguments> arguments;
    std::thread::id thread;
    std::uint64_t order = 0;
  };
  // Shared by the copies of one completion; destroyed with the last of them.
  struct Guard {
    explicit Guard(std::shared_ptr<Record> r) : record(std::move(r)) {}
    ~Guard() {
      std::lock_guard<std::mutex> g(record->mutex);
      if (record->runs == 0) ADD_FAILURE() << "a completion was destroyed without having run";
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<Record> record;
  };

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace qf::testing
