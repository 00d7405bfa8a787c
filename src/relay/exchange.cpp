#include "relay/relay_link.h"

#include "platform/dispatch_semaphore.h"
#include "relay/exchange_state.h"
#include "relay/failure_reply.h"
#include "relay/relay_limits.h"
#include "relay/reply_reader.h"
#include "relay/stop_box.h"

namespace qf {

// Never called with `lock` held: the reader takes it.
Value QFRelayLink::exchange(const std::shared_ptr<NWConnection>& c, const std::shared_ptr<const std::string>& line,
                            SendReport* report) {
  auto shared = std::make_shared<Exchange>();
  if (c->state() != NWConnection::State::ready) {
    if (report != nullptr) {
      report->addConnectFailed();
      report->failure = kConnectFailed;
    }
    return failureReply(kConnectFailed);
  }
  auto stop = std::make_shared<QFStopBox>();
  // This thread drives the connection while it waits and runs its
  // completions, so the reply wakes nobody: it holds no lock here, which the
  // reader's completions need. What is still pending when the wait ends goes
  // back to the queue.
  NWConnection::DrivingThread driving(*c);

  // A written line records nothing; only a failed write does.
  c->send(line, true, [shared](std::optional<NWError> error) {
    if (error) shared->fail(kClosed);
  });
  std::make_shared<Reader>(stop, shared_from_this(), shared, c)->recv();

  shared->wake.wait(DispatchTime::after(clock, kReplyWaitSeconds), driving);
  stop->stop();
  if (report == nullptr) return shared->outcome();
  Value reply = shared->outcome(&report->failure);
  if (report->failure == kNoReply) report->add(LinkEvent::noReply);
  if (report->failure == kClosed) report->add(LinkEvent::closed);
  return reply;
}

}  // namespace qf
