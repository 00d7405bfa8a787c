#include "relay/reply_reader.h"

#include "platform/dispatch_queue.h"
#include "relay/reply_line.h"

namespace qf {

void QFRelayLink::Reader::recv() {
  if (stop_->stopped()) return;
  connection_->receive(1, kMaximumLength,
                       [self = shared_from_this()](std::optional<std::string> data, bool isComplete,
                                                   std::optional<NWError> error) {
                         self->onReceive(std::move(data), isComplete, error.has_value());
                       });
}

void QFRelayLink::Reader::onReceive(std::optional<std::string> data, bool isComplete, bool error) {
  if (stop_->stopped()) return;  // the exchange is over: drop everything
  // The connection's entry in the link's bufs, under the link's lock. A
  // retired connection's entry is gone for good: a completion that was already
  // under way when its exchange ended must not bring it back. The lock may be
  // held across a connect wait, whose end needs the queue this runs on.
  class LinkBuffer final : public ReplyBuffer {
   public:
    LinkBuffer(QFRelayLink& link, const NWConnection& connection) : link_(link), connection_(connection) {}
    ScanWindow append(std::string_view data) override {
      DispatchQueue::LockFromQueue guard(DispatchQueue::global(), link_.lock);
      if (!link_.keepsBufferFor(connection_)) {
        ScanWindow gone;
        gone.dropped = true;
        return gone;
      }
      return appendAndWindow(link_.bufs[connection_.identity()], data, link_.maxBufferBytes);
    }
    std::optional<std::string> apply(const ScanResult& result) override {
      DispatchQueue::LockFromQueue guard(DispatchQueue::global(), link_.lock);
      if (!link_.keepsBufferFor(connection_)) return std::nullopt;
      return applyScan(link_.bufs[connection_.identity()], result);
    }

   private:
    QFRelayLink& link_;
    const NWConnection& connection_;
  } buffer(*link_, *connection_);
  ReplyStep step = takeReplyStep(buffer, data ? std::string_view(*data) : std::string_view(), isComplete, error);
  switch (step.kind) {
    case ReplyStep::Kind::reply:
      exchange_->finish(std::move(step.reply));
      return;
    case ReplyStep::Kind::closed:
      exchange_->fail(kClosed);
      return;
    case ReplyStep::Kind::readMore:
      recv();
      return;
  }
}

}  // namespace qf
