#include "relay/reply_reader.h"

#include "platform/dispatch_queue.h"
#include "platform/thread_annotations.h"
#include "relay/reply_line.h"

namespace qf {

// The connection's entry in the link's bufs, under the link's lock. A
// retired connection's entry is gone for good: a completion that was already
// under way when its exchange ended must not bring it back. Unless it may
// wait, the lock is only tried: when it is busy nothing changes, `busy` is
// set, and what the step made of that is not used. The append is kept, so
// that the rest of the step can be taken again without it.
class QFRelayLink::Reader::LinkBuffer final : public ReplyBuffer {
 public:
  LinkBuffer(QFRelayLink& link, const NWConnection& connection, bool mayWait, std::optional<ScanView>& appended)
      : link_(link), connection_(connection), mayWait_(mayWait), appended_(appended) {}
  ScanView append(std::string_view data) override {
    if (appended_) return *appended_;  // made before the completion moved to the queue
    ScanView view;
    view.dropped = true;
    const bool done = underLock([&]() REQUIRES(link_.lock) {
      if (link_.keepsBufferFor(connection_)) {
        view = appendAndLend(link_.bufs[connection_.identity()], data, link_.maxBufferBytes);
      }
    });
    if (!done) return view;
    appended_ = view;
    return view;
  }
  std::optional<std::string> apply(const ScanResult& result) override {
    std::optional<std::string> line;
    underLock([&]() REQUIRES(link_.lock) {
      if (link_.keepsBufferFor(connection_)) line = applyScan(link_.bufs[connection_.identity()], result);
    });
    return line;
  }
  bool busy = false;  // the lock was busy: the step is to be taken again on the queue

 private:
  // Runs `update` under the link's lock. The queue waits for it (the lock
  // may be held across a connect wait, whose end needs the queue); anywhere
  // else a busy lock leaves `update` undone.
  template <class Update>
  bool underLock(Update update) {
    if (mayWait_) {
      DispatchQueue::LockFromQueue guard(DispatchQueue::global(), link_.lock);
      update();
      return true;
    }
    if (!link_.lock.try_lock()) {
      busy = true;
      return false;
    }
    update();
    link_.lock.unlock();
    return true;
  }

  QFRelayLink& link_;
  const NWConnection& connection_;
  const bool mayWait_;
  std::optional<ScanView>& appended_;
};

void QFRelayLink::Reader::recv() {
  if (stop_->stopped()) return;
  connection_->receive(
      1, kMaximumLength,
      [self = shared_from_this()](std::optional<std::string> data, bool isComplete, std::optional<NWError> error) {
        self->onReceive(std::move(data), isComplete, error.has_value());
      });
}

void QFRelayLink::Reader::onReceive(std::optional<std::string> data, bool isComplete, bool error) {
  if (stop_->stopped()) return;  // the exchange is over: drop everything
  take(Completion{std::move(data), isComplete, error, std::nullopt}, false);
}

void QFRelayLink::Reader::take(Completion completion, bool mayWait) {
  LinkBuffer buffer(*link_, *connection_, mayWait, completion.appended);
  const std::string_view data = completion.data ? std::string_view(*completion.data) : std::string_view();
  ReplyStep step = takeReplyStep(buffer, data, completion.isComplete, completion.error);
  if (buffer.busy) {
    // Another thread holds the lock: the rest of this completion waits for it
    // on the queue, as if it had been delivered there, and this thread goes on
    // (a driving thread to its exchange's deadline).
    DispatchQueue::global().async([self = shared_from_this(), completion = std::move(completion)]() mutable {
      self->take(std::move(completion), true);
    });
    return;
  }
  switch (step.kind) {
    case ReplyStep::Kind::reply: exchange_->finish(std::move(step.reply)); return;
    case ReplyStep::Kind::closed: exchange_->fail(kClosed); return;
    case ReplyStep::Kind::readMore: recv(); return;
  }
}

}  // namespace qf
