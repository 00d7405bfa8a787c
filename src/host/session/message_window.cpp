#include "host/session/message_window.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/write_all.h"

namespace qf {

namespace {

constexpr std::uint64_t kOverlapAfterNs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kOverlapAfter).count());

}  // namespace

int MessageWindow::run(int in, int out, const MessageLog& log, std::size_t window) {
  return run(in, out, log, window, Seams{});
}

int MessageWindow::run(int in, int out, const MessageLog& log, std::size_t window, Seams seams) {
  const std::shared_ptr<MessageWindow> self(new MessageWindow(in, out, log, window, std::move(seams)));
  bool alone;
  {
    MutexLock g(self->lock_);
    self->handOff(self->clock_.nowNs());  // the first thread, to read
    alone = self->workers_ == 0;
    if (alone) self->workers_ = 1;
  }
  // Not one pool thread could be had: this thread takes the roles itself.
  if (alone) self->work();
  std::vector<std::thread> pool;
  bool clean;
  {
    UniqueMutexLock g(self->lock_);
    self->ended_.wait(g.native(), [&self]() REQUIRES(self->lock_) { return self->phase_ == Phase::finished; });
    clean = !self->writeFailed_;
    pool = std::move(self->threads_);
  }
  // Finished cleanly, every thread is idle and now leaving. After a failed
  // write some may still block in a read or a send: they keep the window
  // alive, and the process ends under them.
  for (std::thread& t : pool) {
    if (clean) {
      t.join();
    } else {
      t.detach();
    }
  }
  return 0;
}

MessageWindow::MessageWindow(int in, int out, const MessageLog& log, std::size_t window, Seams seams)
    : out_(out),
      log_(log),
      window_(window),
      serve_(std::move(seams.serve)),
      clock_(*seams.clock),
      startThread_(std::move(seams.startThread)),
      frames_(FrameReader::forFd(in)) {}

void MessageWindow::work() {
  UniqueMutexLock g(lock_);
  while (phase_ != Phase::finished) {
    const std::uint64_t now = clock_.nowNs();
    if (!writing_ && frontServed()) {
      writeReplies();
    } else if (const std::optional<std::uint64_t> seq = startable(now)) {
      serve(*seq);
    } else if (readable(now)) {
      read();
    } else {
      ++idle_;
      const std::optional<std::uint64_t> due = overlapDue(now);
      if (due && !timing_) {
        timing_ = true;
        sleepUntil(g, *due);
        timing_ = false;
      } else {
        changed_.wait(g.native());
      }
      --idle_;
    }
  }
}

void MessageWindow::writeReplies() {
  writing_ = true;
  while (phase_ != Phase::finished && frontServed()) {
    Slot& front = slots_.front();
    MessageLog::Entry logged = std::move(*front.logged);
    front.logged.reset();
    bool written;
    {
      const ReplyFrame reply = std::move(*front.reply);
      front.reply.reset();
      // Nothing is handed off: a write waits only for a browser that is not
      // reading, and then nothing more should be read for it either.
      lock_.unlock();
      written = writeAll(out_, reply.head(), reply.lent());
      logged.end(reply.size());
    }
    lock_.lock();
    if (!written) {
      writeFailed_ = true;
      finish();
      break;
    }
    release(slots_.front().heldBytes);
    slots_.pop_front();
    ++frontSeq_;
    // The room freed may let a message that waits for it go to the
    // companion. (Nothing else is handed off here: this thread takes it up
    // once it stops writing, without waking another.)
    if (firstQueued() && handOff(clock_.nowNs())) changed_.notify_one();
  }
  writing_ = false;
  if (phase_ == Phase::draining && slots_.empty()) finish();
}

void MessageWindow::serve(std::uint64_t seq) {
  Slot& queued = slot(seq);
  queued.stage = Slot::Stage::serving;
  queued.servedFromNs = clock_.nowNs();
  const std::size_t room = replyRoom();
  queued.heldBytes += room;
  heldBytes_ += room;
  std::optional<IncomingMessage> message = std::move(queued.message);
  MessageLog::Entry logged = std::move(*queued.logged);
  queued.message.reset();
  queued.logged.reset();
  const bool tell = handOff(queued.servedFromNs);
  lock_.unlock();
  if (tell) changed_.notify_one();
  ReplyFrame reply = serve_(std::move(*message), logged.report());
  message.reset();  // its memory is given back before its bytes are released
  lock_.lock();
  if (phase_ == Phase::finished) return;  // a write failed: no reply goes out any more
  // A slot leaves only once written, which is after it is served: it is still here.
  Slot& served = slot(seq);
  release(served.heldBytes);
  served.heldBytes = reply.size();
  heldBytes_ += served.heldBytes;
  recentReplies_.push_back(reply.size());
  if (recentReplies_.size() > window_) recentReplies_.pop_front();
  served.reply.emplace(std::move(reply));
  served.logged.emplace(std::move(logged));
  served.stage = Slot::Stage::served;
  lastWasSlow_ = clock_.nowNs() - served.servedFromNs >= kOverlapAfterNs;
}

void MessageWindow::read() {
  reading_ = true;
  const bool tell = handOff(clock_.nowNs());
  lock_.unlock();
  if (tell) changed_.notify_one();
  std::optional<IncomingMessage> message = readMessage(frames_, [this](std::uint32_t length) { admit(length); });
  std::optional<MessageLog::Entry> logged;
  if (message) logged.emplace(log_, message->frame);
  lock_.lock();
  reading_ = false;
  if (phase_ == Phase::finished) return;
  if (!message) {
    // The end of input; a frame it cut off is dropped, and its bytes with it.
    release(frameBytes_);
    frameBytes_ = 0;
    if (phase_ == Phase::open) phase_ = Phase::draining;
    if (slots_.empty()) finish();
    return;
  }
  Slot& arrived = slots_.emplace_back();
  arrived.message = std::move(message);
  arrived.logged.emplace(std::move(*logged));
  arrived.heldBytes = frameBytes_;  // already counted in heldBytes_
  frameBytes_ = 0;
}

void MessageWindow::admit(std::uint32_t length) {
  UniqueMutexLock g(lock_);
  admitting_ = true;
  // A frame larger than the whole budget goes once nothing else is held.
  roomFreed_.wait(g.native(), [this, length]() REQUIRES(lock_) {
    return heldBytes_ == 0 || heldBytes_ + length <= kReadAheadBytes || phase_ == Phase::finished;
  });
  admitting_ = false;
  heldBytes_ += length;
  frameBytes_ = length;
}

void MessageWindow::sleepUntil(UniqueMutexLock& g, std::uint64_t dueNs) {
  // The clock calls clockMoved(), which takes lock_, under its own lock: so
  // the sleeper is added and removed with lock_ let go (nowNs() takes no
  // lock), and what changed meanwhile is looked at before the wait.
  lock_.unlock();
  clock_.addSleeper(*this);
  lock_.lock();
  const std::uint64_t now = clock_.nowNs();
  if (now < dueNs && phase_ != Phase::finished && !wanted(now)) {
    if (const std::optional<std::chrono::nanoseconds> real = clock_.realTimeUntil(dueNs)) {
      changed_.wait_for(g.native(), *real);
    } else {
      changed_.wait(g.native());
    }
  }
  lock_.unlock();
  clock_.removeSleeper(*this);
  lock_.lock();
}

void MessageWindow::clockMoved() {
  MutexLock g(lock_);
  changed_.notify_all();
}

bool MessageWindow::frontServed() const { return !slots_.empty() && slots_.front().stage == Slot::Stage::served; }

const MessageWindow::Slot* MessageWindow::oldestServing() const {
  // Messages are served in the order they came, so the first being served is the oldest.
  for (const Slot& s : slots_) {
    if (s.stage == Slot::Stage::serving) return &s;
  }
  return nullptr;
}

bool MessageWindow::mayOverlap(std::uint64_t now) const {
  if (lastWasSlow_) return true;
  const Slot* oldest = oldestServing();
  return oldest == nullptr || now - oldest->servedFromNs >= kOverlapAfterNs;
}

std::optional<std::uint64_t> MessageWindow::firstQueued() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].stage == Slot::Stage::queued) return frontSeq_ + i;
  }
  return std::nullopt;
}

std::size_t MessageWindow::replyRoom() const {
  // While a reply is read it is there twice: its line in the connection's
  // buffer and the compact text made from it.
  const std::size_t expected =
      recentReplies_.empty() ? kLargestReplyFrame : *std::max_element(recentReplies_.begin(), recentReplies_.end());
  return 2 * expected;
}

std::optional<std::uint64_t> MessageWindow::startable(std::uint64_t now) const {
  const std::optional<std::uint64_t> seq = firstQueued();
  if (!seq || !mayOverlap(now)) return std::nullopt;
  // The front one goes whatever is held: its reply is the next written.
  if (*seq != frontSeq_ && heldBytes_ + replyRoom() > kReadAheadBytes) return std::nullopt;
  return seq;
}

bool MessageWindow::hasRoomToRead() const { return phase_ == Phase::open && !reading_ && slots_.size() < window_; }

bool MessageWindow::readable(std::uint64_t now) const { return hasRoomToRead() && mayOverlap(now); }

std::optional<std::uint64_t> MessageWindow::overlapDue(std::uint64_t now) const {
  // Not allowed yet, so a message is being served.
  if (mayOverlap(now) || !(hasRoomToRead() || firstQueued())) return std::nullopt;
  return oldestServing()->servedFromNs + kOverlapAfterNs;
}

bool MessageWindow::wanted(std::uint64_t now) const {
  return (!writing_ && frontServed()) || startable(now) || readable(now) || (!timing_ && overlapDue(now));
}

bool MessageWindow::handOff(std::uint64_t now) {
  if (phase_ == Phase::finished || !wanted(now)) return false;
  if (idle_ > 0) return true;
  if (workers_ < window_) startWorker();
  return false;
}

void MessageWindow::startWorker() {
  try {
    threads_.push_back(startThread_([self = shared_from_this()] { self->work(); }));
    ++workers_;
  } catch (const std::system_error&) {
    // No thread to be had now (a limit on threads or memory): the threads
    // there are take what is wanted in turn, and the next hand-off tries again.
  }
}

void MessageWindow::release(std::size_t bytes) {
  heldBytes_ -= bytes;
  if (admitting_) roomFreed_.notify_one();
}

void MessageWindow::finish() {
  phase_ = Phase::finished;
  changed_.notify_all();
  roomFreed_.notify_all();
  ended_.notify_all();
}

}  // namespace qf
