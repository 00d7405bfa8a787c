#include "host/session/message_window.h"

#include <utility>

#include "platform/write_all.h"

namespace qf {

int MessageWindow::run(int in, int out, const MessageLog& log, std::size_t window) {
  const std::shared_ptr<MessageWindow> self(new MessageWindow(in, out, log, window));
  std::vector<std::thread> pool;
  bool clean;
  {
    UniqueMutexLock g(self->lock);
    self->handOff(Clock::now());  // the first thread, to read
    self->ended.wait(g.native(), [&self]() REQUIRES(self->lock) { return self->phase == Phase::finished; });
    clean = !self->writeFailed;
    pool = std::move(self->threads);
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

MessageWindow::MessageWindow(int in, int out, const MessageLog& log, std::size_t window)
    : out(out), log(log), window(window) {
  MutexLock g(lock);
  frames.emplace(FrameReader::forFd(in));
}

void MessageWindow::work() {
  UniqueMutexLock g(lock);
  while (phase != Phase::finished) {
    const Clock::time_point now = Clock::now();
    if (!writing && frontServed()) {
      writeReplies();
    } else if (const std::optional<std::uint64_t> seq = startable(now)) {
      serve(*seq);
    } else if (readable(now)) {
      read();
    } else {
      ++idle;
      const std::optional<Clock::time_point> due = overlapDue(now);
      if (due && !timing) {
        timing = true;
        changed.wait_until(g.native(), *due);
        timing = false;
      } else {
        changed.wait(g.native());
      }
      --idle;
    }
  }
}

void MessageWindow::writeReplies() {
  writing = true;
  while (phase != Phase::finished && frontServed()) {
    Slot& front = slots.front();
    const ReplyFrame reply = std::move(*front.reply);
    MessageLog::Entry logged = std::move(*front.logged);
    front.reply.reset();
    front.logged.reset();
    // Nothing is handed off: a write waits only for a browser that is not
    // reading, and then nothing more should be read for it either.
    lock.unlock();
    const bool written = writeAll(out, reply.head(), reply.lent());
    logged.end(reply.size());
    lock.lock();
    if (!written) {
      writeFailed = true;
      finish();
      break;
    }
    held -= slots.front().held;
    slots.pop_front();
    ++frontSeq;
    if (admitting) roomFreed.notify_one();
  }
  writing = false;
  if (phase == Phase::draining && slots.empty()) finish();
}

void MessageWindow::serve(std::uint64_t seq) {
  Slot& queued = slot(seq);
  queued.stage = Slot::Stage::serving;
  queued.servedFrom = Clock::now();
  std::optional<IncomingMessage> message = std::move(queued.message);
  MessageLog::Entry logged = std::move(*queued.logged);
  queued.message.reset();
  queued.logged.reset();
  const bool tell = handOff(queued.servedFrom);
  lock.unlock();
  if (tell) changed.notify_one();
  ReplyFrame reply = serveMessage(std::move(*message), logged.report());
  message.reset();  // its memory is given back before its bytes are released
  lock.lock();
  if (phase == Phase::finished) return;  // a write failed: no reply goes out any more
  // A slot leaves only once written, which is after it is served: it is still here.
  Slot& served = slot(seq);
  held -= served.held;
  served.held = reply.size();
  held += served.held;
  served.reply.emplace(std::move(reply));
  served.logged.emplace(std::move(logged));
  served.stage = Slot::Stage::served;
  lastWasSlow = Clock::now() - served.servedFrom >= kOverlapAfter;
  if (admitting) roomFreed.notify_one();
}

void MessageWindow::read() {
  FrameReader reader = std::move(*frames);
  frames.reset();
  const bool tell = handOff(Clock::now());
  lock.unlock();
  if (tell) changed.notify_one();
  std::optional<IncomingMessage> message = readMessage(reader, [this](std::uint32_t length) { admit(length); });
  std::optional<MessageLog::Entry> logged;
  if (message) logged.emplace(log, message->frame);
  lock.lock();
  frames.emplace(std::move(reader));
  if (phase == Phase::finished) return;
  if (!message) {
    // The end of input; a frame it cut off is dropped, and its bytes with it.
    held -= reading;
    reading = 0;
    if (phase == Phase::open) phase = Phase::draining;
    if (slots.empty()) finish();
    return;
  }
  Slot& arrived = slots.emplace_back();
  arrived.message = std::move(message);
  arrived.logged.emplace(std::move(*logged));
  arrived.held = reading;  // already counted in `held`
  reading = 0;
}

void MessageWindow::admit(std::uint32_t length) {
  UniqueMutexLock g(lock);
  admitting = true;
  // A frame larger than the whole budget goes once nothing else is held.
  roomFreed.wait(g.native(), [this, length]() REQUIRES(lock) {
    return held == 0 || held + length <= kReadAheadBytes || phase == Phase::finished;
  });
  admitting = false;
  held += length;
  reading = length;
}

bool MessageWindow::frontServed() const { return !slots.empty() && slots.front().stage == Slot::Stage::served; }

const MessageWindow::Slot* MessageWindow::oldestServing() const {
  // Messages are served in the order they came, so the first being served is the oldest.
  for (const Slot& s : slots) {
    if (s.stage == Slot::Stage::serving) return &s;
  }
  return nullptr;
}

bool MessageWindow::mayOverlap(Clock::time_point now) const {
  if (lastWasSlow) return true;
  const Slot* oldest = oldestServing();
  return oldest == nullptr || now - oldest->servedFrom >= kOverlapAfter;
}

std::optional<std::uint64_t> MessageWindow::firstQueued() const {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].stage == Slot::Stage::queued) return frontSeq + i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> MessageWindow::startable(Clock::time_point now) const {
  const std::optional<std::uint64_t> seq = firstQueued();
  return seq && mayOverlap(now) ? seq : std::nullopt;
}

bool MessageWindow::hasRoomToRead() const { return phase == Phase::open && frames && slots.size() < window; }

bool MessageWindow::readable(Clock::time_point now) const { return hasRoomToRead() && mayOverlap(now); }

std::optional<MessageWindow::Clock::time_point> MessageWindow::overlapDue(Clock::time_point now) const {
  // Not allowed yet, so a message is being served.
  if (mayOverlap(now) || !(hasRoomToRead() || firstQueued())) return std::nullopt;
  return oldestServing()->servedFrom + kOverlapAfter;
}

bool MessageWindow::wanted(Clock::time_point now) const {
  return (!writing && frontServed()) || startable(now) || readable(now) || (!timing && overlapDue(now));
}

bool MessageWindow::handOff(Clock::time_point now) {
  if (phase == Phase::finished || !wanted(now)) return false;
  if (idle > 0) return true;
  if (threads.size() < window) {
    threads.emplace_back([self = shared_from_this()] { self->work(); });
  }
  return false;
}

void MessageWindow::finish() {
  phase = Phase::finished;
  changed.notify_all();
  roomFreed.notify_all();
  ended.notify_all();
}

}  // namespace qf
