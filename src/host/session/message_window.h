#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "platform/uptime_clock.h"
#include "relay/send_report.h"

namespace qf {

// The bytes the window may hold: frames read ahead, replies not yet written,
// and room for the reply of each message with the companion. A frame that
// would go past it waits in the pipe, and so does a message's trip to the
// companion; a frame larger than all of it is still taken, alone, once
// nothing else is held.
inline constexpr std::size_t kReadAheadBytes = std::size_t{16} << 20;

// The largest reply frame: a reply above the browser's frame limit is
// replaced by a small failure reply.
inline constexpr std::size_t kLargestReplyFrame = 4 + kMaxOutgoingFrame;

// How long the oldest message being served must have been with the companion
// before others are read and served beside it. A companion that answers
// within it (an echo answers in tens of microseconds) gets the messages one
// after another on its one kept connection, as with no window: a message
// served beside another goes on a connection of its own (one the link keeps
// for the next, up to the window's size). A slow one gets the whole window
// this long after its first message, or at once while its last answer took
// longer than this.
inline constexpr std::chrono::microseconds kOverlapAfter{1000};

// The host session with a window (QF_EXT_WINDOW above 1): up to `window`
// messages in flight at once, read ahead from `in`, served concurrently, and
// answered on `out` in the order they came, each reply as soon as every
// earlier one is written.
//
// A pool of threads, started as they are needed (never more than the
// window), shares the work through roles. Each role has a seat that one
// thread at a time holds (reading_, writing_, timing_); each thread, whenever
// it is free, takes the first of these that is wanted, in this order, and
// whoever is about to block in one leaves what else is wanted to an idle
// thread (handOff):
//
//   role        wanted while                                  held until
//   writer      no one writes and the front message is        the front message is not served
//               served                                        yet (or a write fails)
//   server      a message is queued and may start: nothing    its reply is in its slot
//   (one per    is being served, or the oldest being served
//   message)    has been for kOverlapAfter, or the message
//               served last took that long; and there is room
//               for its reply, unless it is the front one
//   reader      no one reads, the input is open, the window   a frame is read (or the input
//               has room, and a message could start beside    ends)
//               whatever is being served
//   timekeeper  a message is being served, others wait for    kOverlapAfter after the oldest
//               kOverlapAfter to pass, and no one times it    being served began, or something
//                                                             else is wanted
//
// A message is counted against the window from its frame's header to its
// reply written. Against kReadAheadBytes it counts with its frame while it
// waits and is served, and with room for its reply from the moment it goes
// to the companion: twice the largest of the last `window` replies
// (kLargestReplyFrame until one is in), since its reply is read before the
// window can know its size, and a reply being read is held twice (its line
// and its compact text). Then it counts with its reply, until written. A
// message that finds no room waits before it goes (the front one goes
// whatever is held: everything written before it), and so does a frame
// before it is read (the reader with it): a browser that stops reading
// stdout stops the reading of stdin and the trips to the companion, and the
// replies it has not read stay within the budget plus one message, while no
// reply is larger than the largest of the last `window`. Replies that grow
// at once beyond that can take each message then with the companion past
// its room, once.
//
// The end of input lets every message read be served and answered, in order;
// then the threads end and run() returns 0. A reply that cannot be written
// (the browser has gone) ends the session at once: run() returns 0 without
// waiting for the messages still being served, whose threads are left to
// the process's exit. `log` gets a line per message written; it, and the
// seams' clock and serve step, must outlive those threads: the host ends the
// process once run() returns.
//
// A pool thread that cannot be started leaves the pool as it is: the threads
// it has take the roles in turn, and when not one could be started, the
// thread in run() takes them all itself, as with a window of 1.
class MessageWindow : public std::enable_shared_from_this<MessageWindow>, private UptimeClock::Sleeper {
 public:
  // Turns one message into the reply frame to write; blocks meanwhile and is
  // called from several threads at once. The host's is serveMessage.
  using ServeStep = std::function<ReplyFrame(IncomingMessage&& message, SendReport* report)>;
  // Starts a thread that runs `work`, as std::thread does, and throws
  // std::system_error as it does when no thread can be had.
  using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

  // What the window works with besides its descriptors and its log: the
  // host's unless a test gives its own.
  struct Seams {
    ServeStep serve = serveMessage;
    const UptimeClock* clock = &UptimeClock::system();  // for kOverlapAfter
    ThreadStarter startThread = [](std::function<void()> work) { return std::thread(std::move(work)); };
  };

  static int run(int in, int out, const MessageLog& log, std::size_t window);  // the host's seams
  static int run(int in, int out, const MessageLog& log, std::size_t window, Seams seams);

  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

 private:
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
    std::size_t heldBytes = 0;                // counted in heldBytes_: its frame, its reply's room, then its reply
    std::uint64_t servedFromNs = 0;           // when its server took it, on the window's clock
  };

  MessageWindow(int in, int out, const MessageLog& log, std::size_t window, Seams seams);

  // A pool thread's life: the wanted roles, one after another, until finished.
  void work() EXCLUDES(lock_);

  // The roles. Each is entered and left with `lock_` held, and lets it go
  // while it blocks.
  //
  // The one place the writer's seat is taken and given up: the thread in it
  // writes replies from the front, in order. It writes each served one in
  // turn and gives the seat up at the first that is not served yet; the
  // thread that serves that one then finds the seat free and takes it here.
  void writeReplies() REQUIRES(lock_);
  void serve(std::uint64_t seq) REQUIRES(lock_);
  void read() REQUIRES(lock_);
  // The reader's wait for room in kReadAheadBytes, once a frame's length is known.
  void admit(std::uint32_t length) EXCLUDES(lock_);
  // The timekeeper's wait: until the clock reaches `dueNs` or something is
  // wanted. `g` holds lock_.
  void sleepUntil(UniqueMutexLock& g, std::uint64_t dueNs) REQUIRES(lock_);
  // The clock moved: the timekeeper looks at it again.
  void clockMoved() override EXCLUDES(lock_);

  // What is wanted, at `now` (nanoseconds on the window's clock).
  bool frontServed() const REQUIRES(lock_);
  const Slot* oldestServing() const REQUIRES(lock_);
  std::optional<std::uint64_t> firstQueued() const REQUIRES(lock_);
  bool mayOverlap(std::uint64_t now) const REQUIRES(lock_);
  // The room a message going to the companion holds for its reply.
  std::size_t replyRoom() const REQUIRES(lock_);
  std::optional<std::uint64_t> startable(std::uint64_t now) const REQUIRES(lock_);
  // The input is open and the window has room: a frame may be read once overlapping is allowed.
  bool hasRoomToRead() const REQUIRES(lock_);
  bool readable(std::uint64_t now) const REQUIRES(lock_);
  // When overlapping is next allowed, if something then waits for it.
  std::optional<std::uint64_t> overlapDue(std::uint64_t now) const REQUIRES(lock_);
  bool wanted(std::uint64_t now) const REQUIRES(lock_);

  // Called by a thread about to block in a role, or that freed room: when
  // something else is wanted, an idle thread is told (true: notify one), or
  // a new one started while the pool is below the window.
  bool handOff(std::uint64_t now) REQUIRES(lock_);
  // Starts a pool thread, when one can be had.
  void startWorker() REQUIRES(lock_);
  void release(std::size_t bytes) REQUIRES(lock_);
  void finish() REQUIRES(lock_);
  Slot& slot(std::uint64_t seq) REQUIRES(lock_) { return slots_[seq - frontSeq_]; }

  const int out_;  // written by the thread in the writer's seat alone
  const MessageLog& log_;
  const std::size_t window_;
  const ServeStep serve_;
  const UptimeClock& clock_;
  const ThreadStarter startThread_;
  // stdin's frames: read by the thread in the reader's seat alone, outside
  // lock_ (the seat itself passes under lock_).
  FrameReader frames_;

  Mutex lock_;                         // guards every field below
  std::condition_variable changed_;    // for idle pool threads: something may be wanted
  std::condition_variable roomFreed_;  // for the reader in admit(): bytes were released
  std::condition_variable ended_;      // for run(): the phase is finished
  Phase phase_ GUARDED_BY(lock_) = Phase::open;
  bool writeFailed_ GUARDED_BY(lock_) = false;
  std::deque<Slot> slots_ GUARDED_BY(lock_);                 // every message in flight, front first
  std::uint64_t frontSeq_ GUARDED_BY(lock_) = 0;             // the sequence number of slots_.front()
  std::size_t heldBytes_ GUARDED_BY(lock_) = 0;              // bytes held: every slot's, and the frame being read
  std::size_t frameBytes_ GUARDED_BY(lock_) = 0;             // of which the frame being read
  std::deque<std::size_t> recentReplies_ GUARDED_BY(lock_);  // the sizes of the last window_ reply frames
  // The seats: a thread holds the role.
  bool reading_ GUARDED_BY(lock_) = false;
  bool writing_ GUARDED_BY(lock_) = false;
  bool timing_ GUARDED_BY(lock_) = false;
  bool admitting_ GUARDED_BY(lock_) = false;  // the reader waits in admit()
  std::size_t idle_ GUARDED_BY(lock_) = 0;    // pool threads waiting on `changed_`
  // The message served last took kOverlapAfter or more: the companion is slow
  // now, so the messages behind the oldest need not wait to find that out.
  bool lastWasSlow_ GUARDED_BY(lock_) = false;
  std::size_t workers_ GUARDED_BY(lock_) = 0;           // threads running work(): the pool, or run()'s own
  std::vector<std::thread> threads_ GUARDED_BY(lock_);  // the pool
};

}  // namespace qf
