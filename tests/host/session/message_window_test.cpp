// The host with a window of messages in flight (QF_EXT_WINDOW). First the
// window's own rules, in this process, on a fake clock and with the test's
// companion as its serve step: when messages overlap, how many threads and
// bytes it takes, a thread that cannot be had, a reply that cannot be
// written. Then the real binary driven like a browser drives it, against a
// scripted companion: replies in the order of the messages whatever order the
// companion answers in, memory within the read-ahead budget, and no window at
// all being the host as it always was.
#include "host/session/message_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/window_setting.h"
#include "relay/relay_link.h"
#include "relay/reply_line.h"
#include "support/fake_companion.h"
#include "support/fake_uptime_clock.h"
#include "support/host_process.h"
#include "support/native_frame.h"
#include "support/relay_link_test_peer.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::exitedCleanly;
using testing::FakeCompanion;
using testing::FakeUptimeClock;
using testing::frame;
using testing::frameHeader;
using testing::frameLength;
using testing::Gate;
using testing::HostProcess;
using testing::numberedMessage;
using testing::Response;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

int idOf(const std::string& line) {
  const auto v = readJson(line);
  const auto id = v ? v->find("id") : std::nullopt;
  return id ? static_cast<int>(id->asInteger().value_or(-1)) : -1;
}

// Asks `condition` every millisecond until it holds, for at most `timeout`:
// for what only a count shows.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The window's companion in these tests, as its serve step. It answers each
// message with `answer` (by default the message itself, or with
// {"id":N,"pad":"x..."} of `replyBytes` bytes), then runs `visit`, the
// case's, on the serving thread with the message's id, and only then hands
// the reply back. It counts the messages it has had and has now, the most it
// had at once and the bytes of the reply frames it made, and keeps the order
// of the visits' starts and ends. Its state is shared with the step, so a
// step still running after the test has let go of it stays sound.
class TestCompanion {
 public:
  using Visit = std::function<void(int id)>;
  using Answer = std::function<Value(const std::string& line)>;

  explicit TestCompanion(Visit visit = {}, std::size_t replyBytes = 0, Answer answer = {})
      : state_(std::make_shared<State>(std::move(visit), replyBytes, std::move(answer))) {}

  MessageWindow::ServeStep step() const {
    return [state = state_](IncomingMessage&& message, SendReport*) { return state->serve(std::move(message)); };
  }

  std::size_t started() const {
    MutexLock g(state_->mutex);
    return state_->started;
  }
  std::size_t mostAtOnce() const {
    MutexLock g(state_->mutex);
    return state_->mostActive;
  }
  std::size_t replyBytesMade() const {
    MutexLock g(state_->mutex);
    return state_->replyBytesMade;
  }
  // id when a visit began, -id - 1 when it ended.
  std::vector<int> events() const {
    MutexLock g(state_->mutex);
    return state_->events;
  }
  bool awaitStarted(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    return eventually([&] { return started() >= count; }, timeout);
  }

 private:
  struct State {
    State(Visit v, std::size_t bytes, Answer a) : visit(std::move(v)), replyBytes(bytes), answer(std::move(a)) {}

    ReplyFrame serve(IncomingMessage&& message) {
      const std::string line = message.line.value_or("");
      const int id = idOf(line);
      {
        MutexLock g(mutex);
        ++started;
        mostActive = std::max(mostActive, ++active);
        events.push_back(id);
      }
      std::optional<Value> reply;
      if (answer) {
        reply = answer(line);
      } else if (replyBytes > 0) {
        const std::string head = R"({"id":)" + std::to_string(id) + R"(,"pad":")";
        reply = parseReplyLine(head + std::string(replyBytes - head.size() - 2, 'x') + R"("})");
      } else {
        reply = parseReplyLine(line);
      }
      ReplyFrame frame = encodeReplyFrame(reply.value_or(Value()));
      {
        MutexLock g(mutex);
        replyBytesMade += frame.size();
      }
      if (visit) visit(id);
      MutexLock g(mutex);
      --active;
      events.push_back(-id - 1);
      return frame;
    }

    const Visit visit;
    const std::size_t replyBytes;
    const Answer answer;
    Mutex mutex;
    std::size_t started GUARDED_BY(mutex) = 0;
    std::size_t active GUARDED_BY(mutex) = 0;
    std::size_t mostActive GUARDED_BY(mutex) = 0;
    std::size_t replyBytesMade GUARDED_BY(mutex) = 0;
    std::vector<int> events GUARDED_BY(mutex);
  };

  std::shared_ptr<State> state_;
};

// A window in this process: frames go into a pipe it reads as stdin, its
// replies come out of a pipe it writes as stdout, its clock is a fake one
// and its serve step the test's. run() goes on a thread of its own; pool
// threads are counted, and from the `failFrom`-th on cannot be had. Its end
// waits for every thread the window started, joined or left behind.
class WindowRig {
 public:
  WindowRig(std::size_t window, MessageWindow::ServeStep serve, std::size_t failFrom = kNoLimit)
      : threads_(std::make_shared<Threads>()) {
    ::signal(SIGPIPE, SIG_IGN);  // a write into a closed stdout fails rather than ends the tests
    {
      MutexLock g(threads_->mutex);
      threads_->failFrom = failFrom;
    }
    makePipe(in_);
    makePipe(out_);
    MessageWindow::Seams seams;
    seams.serve = std::move(serve);
    seams.clock = &clock;
    seams.startThread = [threads = threads_](std::function<void()> work) {
      return Threads::start(threads, std::move(work));
    };
    status_ = std::async(std::launch::async, [this, window, seams = std::move(seams)]() mutable {
      return MessageWindow::run(in_[0], out_[1], log_, window, std::move(seams));
    });
  }

  ~WindowRig() {
    closeInput();
    closeOutput();
    // Its threads use what this holds: past these waits, nothing is sound.
    if (status_.valid() && status_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the window did not end";
      std::abort();
    }
    if (!threads_->awaitAllEnded(60s)) {
      ADD_FAILURE() << "a window thread is still running";
      std::abort();
    }
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }

  bool write(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(in_[1], bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool writeFrame(const std::string& payload) { return write(frame(payload)); }

  std::optional<std::string> readFrame(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char header[4];
    if (!readExactly(header, sizeof header, deadline)) return std::nullopt;
    std::string payload(frameLength(header), '\0');
    if (!readExactly(payload.data(), payload.size(), deadline)) return std::nullopt;
    return payload;
  }
  // Bytes written into stdout that nobody has read yet.
  std::size_t unreadOutput() const {
    int n = 0;
    return ::ioctl(out_[0], FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }

  void closeInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // As a browser that has gone: every write into stdout fails from now on.
  void closeOutput() {
    if (out_[0] >= 0) ::close(out_[0]);
    out_[0] = -1;
  }
  // run()'s status once it has returned within `timeout`.
  std::optional<int> finished(std::chrono::milliseconds timeout = 10s) {
    if (status_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }
  std::size_t threadsStarted() const { return threads_->startedCount(); }

  FakeUptimeClock clock;

 private:
  struct Threads {
    static std::thread start(const std::shared_ptr<Threads>& threads, std::function<void()> work) {
      {
        MutexLock g(threads->mutex);
        if (threads->started >= threads->failFrom) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
        }
        ++threads->started;
      }
      return std::thread([threads, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // lets go of the window
        MutexLock g(threads->mutex);
        ++threads->ended;
        threads->changed.notify_all();
      });
    }
    std::size_t startedCount() {
      MutexLock g(mutex);
      return started;
    }
    bool awaitAllEnded(std::chrono::milliseconds timeout) {
      UniqueMutexLock g(mutex);
      return changed.wait_for(g.native(), timeout, [this]() REQUIRES(mutex) { return ended == started; });
    }

    Mutex mutex;
    std::condition_variable changed;
    std::size_t failFrom GUARDED_BY(mutex) = kNoLimit;
    std::size_t started GUARDED_BY(mutex) = 0;
    std::size_t ended GUARDED_BY(mutex) = 0;
  };

  static void makePipe(int (&fds)[2]) { ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); }

  bool readExactly(char* into, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = ::read(out_[0], into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::shared_ptr<Threads> threads_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  const MessageLog log_;  // off
  std::future<int> status_;
};

// A visit that holds its message until `gate` opens (at most 30 s).
TestCompanion::Visit holdUntil(std::shared_ptr<Gate> gate) {
  return [gate](int) { EXPECT_TRUE(gate->wait({}, 30s)) << "a message was never let go"; };
}

std::string burstOf(int from, int to) {
  std::string burst;
  for (int i = from; i < to; ++i) burst += frame(numberedMessage(i));
  return burst;
}

// A companion that answers within kOverlapAfter gets a window's messages one
// after another, on the one connection the link keeps: the window reads the
// next frame only once the message before it is answered. Each message is
// held until the window has shown what it does meanwhile: it starts another
// beside it, or it waits for kOverlapAfter to pass (its timekeeper waits on
// the clock), which must be what it does.
TEST(MessageWindowTest, AFastCompanionGetsTheMessagesOneAfterAnotherOnOneConnection) {
  constexpr int kCount = 16;
  FakeCompanion server;
  // The link's own fake clock, which nothing moves: no reply wait of its ends
  // however slow the machine.
  const FakeUptimeClock linkClock;
  const std::shared_ptr<QFRelayLink> link =
      QFRelayLinkTestPeer::make("127.0.0.1", server.port(), linkClock, kMaxReplyBuffer, {}, 8);
  std::unique_ptr<WindowRig> rig;
  std::shared_ptr<TestCompanion> companion;
  companion = std::make_shared<TestCompanion>(
      [&](int id) {
        rig->clock.advance(100us);                            // the companion's time
        const auto later = static_cast<std::size_t>(id) + 1;  // the messages up to this one
        EXPECT_TRUE(eventually([&] { return companion->started() > later || rig->clock.sleeperCount() > 0; }));
      },
      0, [&](const std::string& line) { return QFRelayLinkTestPeer::send(*link, line); });
  rig = std::make_unique<WindowRig>(8, companion->step());
  ASSERT_TRUE(rig->write(burstOf(0, kCount)));
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(rig->readFrame(), numberedMessage(i)) << "reply " << i;
    sent.push_back(numberedMessage(i));
  }
  EXPECT_EQ(companion->mostAtOnce(), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.lines(0), sent);
  rig->closeInput();
  EXPECT_EQ(rig->finished(), 0);
  rig.reset();
}

// Once the oldest message being served has been with the companion for
// kOverlapAfter, the messages behind it are read and served beside it, all
// at once; not a nanosecond before.
TEST(MessageWindowTest, OnceTheOldestHasBeenServedForTheOverlapTimeTheOthersStartBesideIt) {
  const auto gate = std::make_shared<Gate>();
  TestCompanion companion(holdUntil(gate));
  WindowRig rig(8, companion.step());
  ASSERT_TRUE(rig.write(burstOf(0, 3)));
  ASSERT_TRUE(companion.awaitStarted(1));
  ASSERT_TRUE(rig.clock.awaitWaitsBegun(1));  // the timekeeper
  EXPECT_EQ(companion.started(), 1u);

  const std::size_t waits = rig.clock.waitsBegun();
  rig.clock.advance(kOverlapAfter - 1ns);
  ASSERT_TRUE(rig.clock.awaitWaitsBegun(waits + 1));  // it looked, and waits again
  EXPECT_EQ(companion.started(), 1u);

  rig.clock.advance(1ns);
  EXPECT_TRUE(companion.awaitStarted(3));
  EXPECT_EQ(companion.mostAtOnce(), 3u);
  gate->open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.readFrame(), numberedMessage(i)) << "reply " << i;
  rig.closeInput();
  EXPECT_EQ(rig.finished(), 0);
}

// While the message served last took kOverlapAfter or more, the companion
// is slow now: the next messages go beside each other at once, with no wait.
// One that took less leaves the next ones waiting as before.
TEST(MessageWindowTest, AfterASlowAnswerTheNextMessagesOverlapAtOnce) {
  struct Case {
    std::chrono::nanoseconds took;  // the first message's time with the companion
    bool overlapsAtOnce;
  };
  const Case cases[] = {{kOverlapAfter, true}, {kOverlapAfter - 1ns, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    const auto gate = std::make_shared<Gate>();
    std::unique_ptr<WindowRig> rig;
    TestCompanion companion([&](int id) {
      if (id == 0) {
        rig->clock.advance(c.took);
      } else {
        EXPECT_TRUE(gate->wait({}, 30s));
      }
    });
    rig = std::make_unique<WindowRig>(8, companion.step());
    ASSERT_TRUE(rig->writeFrame(numberedMessage(0)));
    EXPECT_EQ(rig->readFrame(), numberedMessage(0));
    ASSERT_TRUE(rig->write(burstOf(1, 3)));
    if (c.overlapsAtOnce) {
      EXPECT_TRUE(companion.awaitStarted(3));
    } else {
      // Message 1 goes, and message 2 waits for it to have been with the
      // companion for kOverlapAfter.
      ASSERT_TRUE(companion.awaitStarted(2));
      ASSERT_TRUE(eventually([&] { return rig->clock.sleeperCount() > 0; }));  // the timekeeper
      const std::size_t waits = rig->clock.waitsBegun();
      rig->clock.advance(kOverlapAfter - 1ns);
      ASSERT_TRUE(rig->clock.awaitWaitsBegun(waits + 1));  // it looked, and waits again
      EXPECT_EQ(companion.started(), 2u);
      rig->clock.advance(1ns);
      EXPECT_TRUE(companion.awaitStarted(3));
    }
    gate->open();
    for (int i = 1; i < 3; ++i) EXPECT_EQ(rig->readFrame(), numberedMessage(i)) << "reply " << i;
    rig->closeInput();
    EXPECT_EQ(rig->finished(), 0);
    rig.reset();
  }
}

// A slow companion that holds every message until the whole window is with
// it: the window has never more messages at the companion, nor threads, than
// its size, and the replies keep their order.
TEST(MessageWindowTest, NeverMoreThreadsOrMessagesAtTheCompanionThanTheWindow) {
  constexpr std::size_t kWindow = 4;
  constexpr int kCount = 24;
  std::unique_ptr<WindowRig> rig;
  std::shared_ptr<TestCompanion> companion;
  Mutex mutex;
  std::condition_variable changed;
  int round = 0;
  companion = std::make_shared<TestCompanion>([&](int id) {
    rig->clock.advance(kOverlapAfter);
    UniqueMutexLock g(mutex);
    // Each round of kWindow messages goes once the last of the round has come.
    const int mine = id / static_cast<int>(kWindow);
    if (id % static_cast<int>(kWindow) == static_cast<int>(kWindow) - 1) {
      round = mine + 1;
      changed.notify_all();
    }
    EXPECT_TRUE(changed.wait_for(g.native(), 30s, [&] { return round > mine; }));
  });
  rig = std::make_unique<WindowRig>(kWindow, companion->step());
  ASSERT_TRUE(rig->write(burstOf(0, kCount)));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(rig->readFrame(30s), numberedMessage(i)) << "reply " << i;
  EXPECT_EQ(companion->mostAtOnce(), kWindow);
  EXPECT_LE(rig->threadsStarted(), kWindow);
  rig->closeInput();
  EXPECT_EQ(rig->finished(), 0);
  rig.reset();
}

// A thread that cannot be had (std::thread throws std::system_error) leaves
// the pool as it is: the threads started serve every message, in order, and
// with not one of them run()'s own thread does it all.
TEST(MessageWindowTest, AThreadThatCannotBeStartedLeavesTheWindowServingWithTheThreadsItHas) {
  struct Case {
    std::size_t failFrom;  // the first thread that cannot be had
    std::size_t mostAtOnce;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
  constexpr int kCount = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failFrom);
    std::unique_ptr<WindowRig> rig;
    std::shared_ptr<TestCompanion> companion;
    // A slow companion, so that messages go beside each other, each held
    // until as many as there are threads to serve them are with it.
    companion = std::make_shared<TestCompanion>([&](int) {
      rig->clock.advance(kOverlapAfter);
      EXPECT_TRUE(
          eventually([&] { return companion->mostAtOnce() >= c.mostAtOnce || companion->started() == kCount; }));
    });
    rig = std::make_unique<WindowRig>(8, companion->step(), c.failFrom);
    ASSERT_TRUE(rig->write(burstOf(0, kCount)));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(rig->readFrame(30s), numberedMessage(i)) << "reply " << i;
    EXPECT_EQ(rig->threadsStarted(), c.failFrom);
    EXPECT_LE(companion->mostAtOnce(), std::max<std::size_t>(c.failFrom, 1));
    rig->closeInput();
    EXPECT_EQ(rig->finished(), 0);
    rig.reset();
  }
}

// Replies count against the budget before they come: a message goes to the
// companion only while there is room for its reply, as large as the largest
// of the recent replies (the largest frame until one is in). The companion
// holds every message until the whole window is with it, or for a second:
// with replies of 1 MB that nobody reads, the window stops sending before
// the replies it then holds go past the budget plus one message, whether or
// not one of them was seen before; with small ones seen, the whole window
// goes at once.
TEST(MessageWindowTest, RepliesNobodyReadsStayWithinTheBudgetPlusOneMessage) {
  constexpr std::size_t kWindow = 64;
  struct Case {
    const char* what;
    std::size_t replyBytes;
    bool firstAlone;  // one message first, answered and read, whose reply the window has seen
    bool wholeWindowAtOnce;
  };
  const Case cases[] = {
      {"replies of 1 MB, from the first message", 1000 * 1000, false, false},
      {"replies of 1 MB, one seen", 1000 * 1000, true, false},
      {"small replies, one seen", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<WindowRig> rig;
    std::shared_ptr<TestCompanion> companion;
    std::atomic<bool> reading{false};  // the test reads the replies: nothing is held any more
    // Slow, so that nothing but the budget keeps the messages from going at once.
    companion = std::make_shared<TestCompanion>(
        [&](int id) {
          rig->clock.advance(kOverlapAfter);
          if (id == static_cast<int>(kWindow)) return;  // the first, alone
          EXPECT_TRUE(eventually([&] { return companion->mostAtOnce() >= kWindow || reading.load(); }));
        },
        c.replyBytes);
    rig = std::make_unique<WindowRig>(kWindow, companion->step());
    if (c.firstAlone) {
      ASSERT_TRUE(rig->writeFrame(numberedMessage(kWindow)));
      ASSERT_TRUE(rig->readFrame());
    }
    const std::size_t before = companion->replyBytesMade();
    const std::size_t first = c.firstAlone ? 1 : 0;

    ASSERT_TRUE(rig->write(burstOf(0, kWindow)));
    if (c.wholeWindowAtOnce) {
      EXPECT_TRUE(companion->awaitStarted(kWindow + first));
      EXPECT_EQ(companion->mostAtOnce(), kWindow);
    } else {
      // Nobody reads: what went to the companion is answered, and nothing more goes.
      ASSERT_TRUE(eventually([&] { return companion->replyBytesMade() - before >= 2 * c.replyBytes; }));
      // Time for more to go, if any did; the bound holds however long.
      eventually([&] { return companion->started() == kWindow + first; }, 1500ms);
      const std::size_t held = companion->replyBytesMade() - before - rig->unreadOutput();
      EXPECT_LE(held, kReadAheadBytes + kLargestReplyFrame)
          << companion->started() - first << " messages sent, " << held << " bytes of replies held";
      EXPECT_LT(companion->started(), kWindow + first);
    }
    reading = true;
    for (int i = 0; i < static_cast<int>(kWindow); ++i) {
      const std::optional<std::string> reply = rig->readFrame(30s);
      ASSERT_TRUE(reply) << "reply " << i;
      EXPECT_EQ(idOf(*reply), i);
    }
    rig->closeInput();
    EXPECT_EQ(rig->finished(), 0);
    rig.reset();
  }
}

// A frame larger than the whole read-ahead budget is not held back for ever:
// it is taken once nothing else is held, served alone, and the messages
// around it keep their order. The companion is slow, so that only the budget
// keeps the others from going beside it.
TEST(MessageWindowTest, AFrameLargerThanTheBudgetIsServedAloneInItsTurn) {
  std::unique_ptr<WindowRig> rig;
  TestCompanion companion(
      [&](int) { rig->clock.advance(kOverlapAfter); }, 0,
      [](const std::string& line) { return *parseReplyLine(R"({"got":)" + std::to_string(line.size()) + "}"); });
  rig = std::make_unique<WindowRig>(8, companion.step());
  constexpr int kBig = 100;
  const std::string big = R"({"id":100,"s":")" + std::string(kReadAheadBytes + 1024, 'x') + R"("})";
  const std::vector<std::string> messages = {numberedMessage(1), numberedMessage(2), big, numberedMessage(3), big,
                                             numberedMessage(4)};
  std::thread writer([&] {
    for (const std::string& m : messages) rig->writeFrame(m);
  });
  for (const std::string& m : messages) {
    EXPECT_EQ(rig->readFrame(60s), R"({"got":)" + std::to_string(m.size() + 1) + "}");  // the line ends with LF
  }
  writer.join();
  // Between a big one's start and its end, nothing else started.
  const std::vector<int> events = companion.events();
  int bigOnes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != kBig) continue;
    ++bigOnes;
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1], -kBig - 1) << "something went beside the big one";
  }
  EXPECT_EQ(bigOnes, 2);
  rig->closeInput();
  EXPECT_EQ(rig->finished(), 0);
  rig.reset();
}

// A reply that cannot be written (the browser has gone) ends the session at
// once, with messages still at the companion: their replies could never reach
// anyone. Their threads are left behind, and end once let go.
TEST(MessageWindowTest, AReplyThatCannotBeWrittenEndsTheSessionWithMessagesStillAtTheCompanion) {
  const auto never = std::make_shared<Gate>();
  std::unique_ptr<WindowRig> rig;
  // A visit counted as started may not have begun yet when the session ends,
  // and runs while the rig is taken down (reset() empties `rig` first): it
  // reaches the rig's clock, which outlives the window's threads, directly.
  FakeUptimeClock* clock = nullptr;
  std::shared_ptr<TestCompanion> companion;
  companion = std::make_shared<TestCompanion>([&](int id) {
    clock->advance(kOverlapAfter);
    if (id == 0) {
      EXPECT_TRUE(companion->awaitStarted(4));
    } else {
      EXPECT_TRUE(never->wait({}, 30s));
    }
  });
  rig = std::make_unique<WindowRig>(8, companion->step());
  clock = &rig->clock;
  rig->closeOutput();
  ASSERT_TRUE(rig->write(burstOf(0, 4)));
  EXPECT_EQ(rig->finished(30s), 0);
  EXPECT_EQ(companion->mostAtOnce(), 4u);
  EXPECT_EQ(companion->started(), 4u);
  never->open();
  rig.reset();
}

// The real binary.

std::map<std::string, std::string> envFor(std::uint16_t port, const std::string& window) {
  return {{"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_PORT", std::to_string(port)}, {"QF_EXT_WINDOW", window}};
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the requests that reach the companion and opens a gate once
// `expected` have: a companion that answers nothing until a whole window is
// in flight.
class Arrivals {
 public:
  explicit Arrivals(int expected) : expected_(expected) {}
  void arrived() {
    MutexLock g(mutex_);
    if (++count_ == expected_) all->open();
  }
  const std::shared_ptr<Gate> all = std::make_shared<Gate>();

 private:
  Mutex mutex_;
  const int expected_;
  int count_ GUARDED_BY(mutex_) = 0;
};

// No window, or a setting that reads as none, is the host exactly as it was:
// the next frame is read once the previous reply is written, so a companion
// slower than the window's overlap sees every message on the one connection
// and each only after the previous reply.
TEST(MessageWindowTest, WithoutAWindowMessagesGoOneAtATimeOnOneConnection) {
  const std::optional<std::string> settings[] = {std::nullopt, "1", "0", "65", "eight", " 8", "8 ", "+8", ""};
  constexpr int kCount = 5;
  for (const std::optional<std::string>& setting : settings) {
    SCOPED_TRACE(setting ? "QF_EXT_WINDOW=\"" + *setting + "\"" : "QF_EXT_WINDOW unset");
    FakeCompanion server(
        [](const std::string& line, std::size_t) { return Response().pause(20ms).write(line + "\n"); });
    // A home of its own, so that no settings file of the user's running the tests sets a window.
    const TempFolder home;
    std::map<std::string, std::string> env = envFor(server.port(), setting.value_or(""));
    if (!setting) env.erase("QF_EXT_WINDOW");
    env["HOME"] = home.path();
    env["PATH"] = "/usr/bin:/bin";
    HostProcess host({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
    std::string burst;
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) {
      burst += frame(numberedMessage(i));
      sent.push_back(numberedMessage(i));
    }
    ASSERT_TRUE(host.write(burst));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(host.readFrame(), numberedMessage(i));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.lines(0), sent);
    host.closeStdin();
    EXPECT_TRUE(exitedCleanly(host.wait(10s)));
    EXPECT_EQ(host.stderrText(), "");
  }
}

// The companion answers a window's messages last first, each on a connection
// of its own (nothing is answered before all are in flight, and each reply
// waits for the one after it): the extension still gets every reply in the
// order of its messages, and the log has a line for each. A message answered
// at once goes first, alone: until a host has seen a reply it holds room for
// the largest a browser takes, which lets only 7 go to the companion at once.
TEST(MessageWindowTest, RepliesKeepTheOrderOfTheMessagesWhenTheCompanionAnswersLaterOnesFirst) {
  constexpr int kCount = 8;
  const std::string first = R"({"first":true})";
  for (const char* window : {"8", "64"}) {
    SCOPED_TRACE(std::string("QF_EXT_WINDOW=") + window);
    Arrivals arrivals(kCount);
    std::vector<std::shared_ptr<Gate>> answered;
    for (int i = 0; i < kCount; ++i) answered.push_back(std::make_shared<Gate>());
    FakeCompanion server([&](const std::string& line, std::size_t) {
      Response r;
      if (line == first) {
        r.write(line + "\n");
        return r;
      }
      arrivals.arrived();
      const int id = idOf(line);
      r.waitFor(arrivals.all);
      if (id >= 0 && id + 1 < kCount) r.waitFor(answered[static_cast<std::size_t>(id) + 1]);
      r.write(line + "\n");
      if (id >= 0 && id < kCount) r.open(answered[static_cast<std::size_t>(id)]);
      return r;
    });
    const TempFolder folder;
    std::map<std::string, std::string> env = envFor(server.port(), window);
    env["QF_EXT_LOG"] = folder.at("host.log");
    HostProcess host({kHostBinary}, env);
    ASSERT_TRUE(host.write(frame(first)));
    ASSERT_EQ(host.readFrame(), first);
    std::string burst;
    for (int i = 0; i < kCount; ++i) burst += frame(numberedMessage(i));
    ASSERT_TRUE(host.write(burst));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(host.readFrame(), numberedMessage(i)) << "reply " << i;
    EXPECT_EQ(server.connectionCount(), static_cast<std::size_t>(kCount));
    host.closeStdin();
    EXPECT_TRUE(exitedCleanly(host.wait(10s)));
    EXPECT_EQ(host.stderrText(), "");
    const std::vector<std::string> logged = linesOf(folder.at("host.log"));
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kCount) + 2);  // the start line first
    EXPECT_NE(logged[0].find(" start "), std::string::npos) << logged[0];
    for (std::size_t i = 1; i < logged.size(); ++i) {
      EXPECT_NE(logged[i].find(" outcome=served "), std::string::npos) << logged[i];
    }
  }
}

// A reply that cannot be written (stdout on /dev/full, where every write
// fails) ends the host quietly, as with no window, whatever is still in
// flight (that it does so at once is the in-process test's to show).
TEST(MessageWindowTest, AReplyThatCannotBeWrittenEndsTheHostWithMessagesStillInFlight) {
  struct Case {
    const char* window;
    int inFlight;  // messages at the companion when the first reply goes out
  };
  const Case cases[] = {{"1", 1}, {"8", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QF_EXT_WINDOW=") + c.window);
    Arrivals arrivals(c.inFlight);
    const auto never = std::make_shared<Gate>();
    FakeCompanion server([&](const std::string& line, std::size_t) {
      arrivals.arrived();
      return Response().waitFor(idOf(line) == 0 ? arrivals.all : never).write(line + "\n");
    });
    HostProcess host({kHostBinary}, envFor(server.port(), c.window), HostProcess::Stdin::pipe,
                     HostProcess::Environment::inherited, HostProcess::Stdout::full);
    std::string burst;
    for (int i = 0; i < 4; ++i) burst += frame(numberedMessage(i));
    ASSERT_TRUE(host.write(burst));
    ASSERT_TRUE(arrivals.all->wait({}, 10s));
    const std::optional<int> status = host.wait(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(exitedCleanly(status));
    EXPECT_EQ(host.stderrText(), "");
  }
}

// Frames flood in while nobody reads a reply, and the host's memory stays
// bounded whatever their size. With no window the companion refuses, so that
// every message is answered at once: the frames wait in the pipe rather than
// in the host. With the widest window the companion holds every message it
// gets: the window fills, and the frames it reads ahead stay within the
// read-ahead budget. Each case writes until the host has taken nothing for a
// second, or up to its total. (Under a sanitizer only that the host copes:
// its memory is the sanitizer's to say.)
TEST(MessageWindowTest, AFloodOfFramesWhileNobodyReadsTheRepliesKeepsMemoryBounded) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr long kBoundKib = 64 * 1024;
  struct Case {
    std::size_t window;
    const char* what;
    std::string bytes;  // repeated
    std::size_t total;
  };
  // Read and thrown away in pieces.
  const std::string oversized = frameHeader(80u * 1024 * 1024) + std::string(64 * 1024, ' ');
  const Case cases[] = {
      {1, "empty frames", frame(""), 64 * kMiB},
      {1, "tiny frames", frame("{}"), 64 * kMiB},
      {1, "small frames", frame(numberedMessage(1)), 64 * kMiB},
      {1, "1 MiB frames", frame(R"({"s":")" + std::string(kMiB, 'x') + R"("})"), 16 * kMiB},
      {1, "an oversized frame", oversized, 64 * kMiB},
      {kMaxWindow, "small frames", frame(numberedMessage(1)), 64 * kMiB},
      {kMaxWindow, "1 MiB frames", frame(R"({"s":")" + std::string(kMiB, 'x') + R"("})"), 128 * kMiB},
      {kMaxWindow, "4 MiB frames", frame(R"({"s":")" + std::string(4 * kMiB, 'x') + R"("})"), 128 * kMiB},
      {kMaxWindow, "an oversized frame", oversized, 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(c.window));
    const testing::ClosedPort closed;
    FakeCompanion holding(testing::neverReply());
    HostProcess host({kHostBinary}, envFor(c.window == 1 ? closed.port() : holding.port(), std::to_string(c.window)));
    const std::size_t written = host.flood(c.bytes, c.total, 1s);
    const std::optional<long> peak = host.peakRssKib();
    ASSERT_TRUE(peak);
    if (!QF_SANITIZED) {
      EXPECT_LT(*peak, kBoundKib) << written << " bytes written";
    }
    host.signal(SIGKILL);
  }
}

// The browser reads nothing for a while, and the companion answers each of a
// whole window of messages with a line of 1 MB: the host holds no more of
// them than its budget has room for (RepliesNobodyReadsStayWithinTheBudget...
// says how), and its memory stays within the flood's bound. (Under a
// sanitizer only that every reply comes.)
TEST(MessageWindowTest, RepliesOfAMegabyteNobodyReadsKeepTheHostsMemoryBounded) {
  constexpr long kBoundKib = 64 * 1024;
  const std::string big = R"({"ok":true,"pad":")" + std::string(1000 * 1000, 'x') + R"("})";
  FakeCompanion server(testing::replyWith(big));
  HostProcess host({kHostBinary}, envFor(server.port(), std::to_string(kMaxWindow)));
  ASSERT_TRUE(host.write(burstOf(0, static_cast<int>(kMaxWindow))));
  std::this_thread::sleep_for(3s);  // the browser reads nothing for 3 s
  const std::optional<long> peak = host.peakRssKib();
  ASSERT_TRUE(peak);
  if (!QF_SANITIZED) {
    EXPECT_LT(*peak, kBoundKib) << server.allLines().size() << " messages at the companion";
  }
  for (std::size_t i = 0; i < kMaxWindow; ++i) {
    const std::optional<std::string> reply = host.readFrame(30s);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_TRUE(*reply == big) << "reply " << i << " of " << reply->size() << " bytes";
  }
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
}
}  // namespace
}  // namespace qf
