#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/nw_connection.h"
#include "relay/exchange_state.h"
#include "relay/relay_link.h"
#include "relay/reply_line.h"
#include "relay/stop_box.h"

namespace qf {

// The receiving half of one exchange: asks the connection for bytes, keeps
// them in the connection's entry of the link's `bufs`, and records the first
// reply line (or "closed") through the exchange's finish step.
//
// One receive is requested at a time, so the completions of one reader run
// one after another, each either on a thread of the global queue or on the
// exchange's driving thread (NWConnection::DrivingThread): the connection
// chooses, and a reader assumes neither. The link's `lock` is taken only
// around the two updates of the buffer, never while decoding or parsing. A
// completion never waits for that lock where the connection ran it: when
// another thread holds it (a send in its connect wait, say), the rest of the
// completion is posted to the queue and waits there, so that a driving thread
// still sees its deadline.
//
// The driving thread buys a round trip done by one thread, with five system
// calls and no futex or hand-off (100 B in 38.9 µs pinned, 0.94x socat: the
// README's performance table); it costs this try_lock and re-post, a thread
// hop paid only when the lock is busy.
class QFRelayLink::Reader : public std::enable_shared_from_this<QFRelayLink::Reader> {
 public:
  Reader(std::shared_ptr<QFStopBox> stop, std::shared_ptr<QFRelayLink> link, std::shared_ptr<Exchange> exchange,
         std::shared_ptr<NWConnection> connection)
      : stop_(std::move(stop)),
        link_(std::move(link)),
        exchange_(std::move(exchange)),
        connection_(std::move(connection)) {}

  // Requests the next receive unless the exchange is over. Returns at once.
  void recv();

 private:
  static constexpr std::size_t kMaximumLength = 65536;

  // One receive completion's work, kept together so that it can go on on the
  // queue. `appended`: the view of the append already made, if any.
  struct Completion {
    std::optional<std::string> data;
    bool isComplete = false;
    bool error = false;
    std::optional<ScanView> appended;
  };

  class LinkBuffer;  // reply_reader.cpp: the connection's entry in the link's bufs

  void onReceive(std::optional<std::string> data, bool isComplete, bool error);
  // Takes the completion's step with the link's buffer. `mayWait`: on the
  // queue, where waiting for the link's lock is allowed.
  void take(Completion completion, bool mayWait);

  const std::shared_ptr<QFStopBox> stop_;
  const std::shared_ptr<QFRelayLink> link_;
  const std::shared_ptr<Exchange> exchange_;
  const std::shared_ptr<NWConnection> connection_;  // its identity is the key into the link's bufs
};

}  // namespace qf
