#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/session/frame_reader.h"
#include "host/session/host_message.h"
#include "host/session/message_log.h"
#include "host/session/reply_frame.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace qf {

// Bytes of frames read ahead, together with the replies not yet written, past
// which the next frame waits in the pipe. A message costs about twice its
// frame while it is served, so the messages in flight stay within about 32 MiB
// whatever the browser sends; a frame larger than all of it is still taken,
// alone, once nothing else is held.
inline constexpr std::size_t kReadAheadBytes = std::size_t{16} << 20;

// How long the oldest message being served must have been with the companion
// before others are read and served beside it. A companion that answers
// within it (an echo answers in tens of microseconds) gets the messages one
// after another on its one kept connection, as with no window: a message
// served beside another goes on a connection of its own, made for it and
// closed after it. A slow one gets the whole window this long after its first
// message, or at once while its last answer took longer than this.
inline constexpr std::chrono::microseconds kOverlapAfter{1000};

// The host session with a window (QF_EXT_WINDOW above 1): up to `window`
// messages in flight at once, read ahead from `in`, served concurrently, and
// answered on `out` in the order they came, each reply as soon as every
// earlier one is written.
//
// A pool of threads, started as they are needed (never more than the
// window), shares the work through roles. Each thread, whenever it is free,
// takes the first of these that is wanted, in this order, and whoever is about
// to block in one leaves what else is wanted to an idle thread (handOff):
//
//   role        wanted while                                  held until
//   writer      no one writes and the front message is        the front message is not served
//               served                                        yet (or a write fails)
//   server      a message is queued and may start: nothing    its reply is in its slot
//   (one per    is being served, or the oldest being served
//   message)    has been for kOverlapAfter, or the message
//               served last took that long
//   reader      no one reads, the input is open, the window   a frame is read (or the input
//               has room, and a message could start beside    ends)
//               whatever is being served
//   timekeeper  a message is being served, others wait for    kOverlapAfter after the oldest
//               kOverlapAfter to pass, and no one times it    being served began
//
// A message is counted against the window from its frame's header to its
// reply written, and against kReadAheadBytes with its frame while it waits
// and is served, then with its reply until written: a frame that would go
// past the budget waits (the reader with it) until enough is written, so a
// browser that stops reading stdout stops the reading of stdin too.
//
// The end of input lets every message read be served and answered, in order;
// then the threads end and run() returns 0. A reply that cannot be written
// (the browser has gone) ends the session at once: run() returns 0 without
// waiting for the messages still being served, whose threads are left to
// the process's exit. `log` gets a line per message written, and must outlive
// those threads: the host ends the process once run() returns.
class MessageWindow : public std::enable_shared_from_this<MessageWindow> {
 public:
  static int run(int in, int out, const MessageLog& log, std::size_t window);

  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  // Where the session is:
  //   open      --end of input-->                  draining
  //   draining  --the last reply written-->        finished
  //   open, draining  --a write fails-->           finished
  enum class Phase { open, draining, finished };

  // A message from its frame read to its reply written, in the order of arrival.
  struct Slot {
    enum class Stage { queued, serving, served };
    Stage stage = Stage::queued;
    std::optional<IncomingMessage> message;   // while queued; its server takes it out
    std::optional<MessageLog::Entry> logged;  // out with its server, then with the writer
    std::optional<ReplyFrame> reply;          // once served; the writer takes it out
    std::size_t held = 0;                     // bytes counted against kReadAheadBytes
    Clock::time_point servedFrom;             // when its server took it
  };

  MessageWindow(int in, int out, const MessageLog& log, std::size_t window);

  // A pool thread's life: the wanted roles, one after another, until finished.
  void work() EXCLUDES(lock);

  // The roles. Each is entered and left with `lock` held, and lets it go
  // while it blocks.
  //
  // The one place the writer role is taken up and given up: "writing" means
  // this thread is responsible for writing replies, from the front, in order.
  // It writes each served one in turn and gives the role up at the first that
  // is not served yet; the thread that serves that one then finds the role
  // free and takes it up here.
  void writeReplies() REQUIRES(lock);
  void serve(std::uint64_t seq) REQUIRES(lock);
  void read() REQUIRES(lock);
  // The reader's wait for room in kReadAheadBytes, once a frame's length is known.
  void admit(std::uint32_t length) EXCLUDES(lock);

  // What is wanted, at `now`.
  bool frontServed() const REQUIRES(lock);
  const Slot* oldestServing() const REQUIRES(lock);
  std::optional<std::uint64_t> firstQueued() const REQUIRES(lock);
  bool mayOverlap(Clock::time_point now) const REQUIRES(lock);
  std::optional<std::uint64_t> startable(Clock::time_point now) const REQUIRES(lock);
  // The input is open and the window has room: a frame may be read once overlapping is allowed.
  bool hasRoomToRead() const REQUIRES(lock);
  bool readable(Clock::time_point now) const REQUIRES(lock);
  // When overlapping is next allowed, if something then waits for it.
  std::optional<Clock::time_point> overlapDue(Clock::time_point now) const REQUIRES(lock);
  bool wanted(Clock::time_point now) const REQUIRES(lock);

  // Called by a thread about to block in a role: when something else is
  // wanted, an idle thread is told (true: notify one once `lock` is let go),
  // or a new one started while the pool is below the window.
  bool handOff(Clock::time_point now) REQUIRES(lock);
  void finish() REQUIRES(lock);
  Slot& slot(std::uint64_t seq) REQUIRES(lock) { return slots[seq - frontSeq]; }

  const int out;
  const MessageLog& log;
  const std::size_t window;

  Mutex lock;                         // guards every field below
  std::condition_variable changed;    // for idle pool threads: something may be wanted
  std::condition_variable roomFreed;  // for the reader in admit(): bytes were released
  std::condition_variable ended;      // for run(): the phase is finished
  Phase phase GUARDED_BY(lock) = Phase::open;
  bool writeFailed GUARDED_BY(lock) = false;
  std::deque<Slot> slots GUARDED_BY(lock);      // every message in flight, front first
  std::uint64_t frontSeq GUARDED_BY(lock) = 0;  // the sequence number of slots.front()
  std::size_t held GUARDED_BY(lock) = 0;        // bytes held: every slot's, and the frame being read
  std::size_t reading GUARDED_BY(lock) = 0;     // of which the frame being read
  // stdin's frames: taken out by the thread that reads (none meanwhile).
  std::optional<FrameReader> frames GUARDED_BY(lock);
  bool writing GUARDED_BY(lock) = false;    // a thread holds the writer role
  bool timing GUARDED_BY(lock) = false;     // an idle thread waits for overlapDue()
  bool admitting GUARDED_BY(lock) = false;  // the reader waits in admit()
  std::size_t idle GUARDED_BY(lock) = 0;    // pool threads waiting on `changed`
  // The message served last took kOverlapAfter or more: the companion is slow
  // now, so the messages behind the oldest need not wait to find that out.
  bool lastWasSlow GUARDED_BY(lock) = false;
  std::vector<std::thread> threads GUARDED_BY(lock);  // the pool
};

}  // namespace qf
