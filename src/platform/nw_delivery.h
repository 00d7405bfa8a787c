#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/nw_connection.h"

namespace qf {

// The completions a connection has still to run for its callers, and their
// order, without the socket: receives asked for, bytes read and not yet
// handed out, the end of the peer's stream, a read error, and the completions
// of writes already done. Not thread-safe: the connection keeps it under its
// mutex.
//
// collect() hands out, in this order: the completions of writes done (those
// writes came before whatever happens next), then each receive that can be
// answered now, oldest first: with bytes while any are buffered, then with
// the end of the stream while the connection is ready, then with an error
// once the connection broke or left the ready state. A receive that nothing
// can answer yet stops the round, so later ones stay behind it.
class NWDelivery {
 public:
  using Call = std::function<void()>;
  using Calls = std::vector<Call>;

  void addReceive(std::size_t maximumLength, NWConnection::ReceiveCompletion completion);
  // A write is done; its completion goes out with the next event.
  void writeDone(NWConnection::SendCompletion completion);
  void addBytes(const char* data, std::size_t size);
  void endOfStream() { endOfStream_ = true; }
  void readFailed(NWError error) { readError_ = std::move(error); }

  // The connection broke while reading (kept until a receive or a send meets it).
  const std::optional<NWError>& readError() const noexcept { return readError_; }
  bool hasReceives() const noexcept { return !receives_.empty(); }
  // A receive is pending, and only bytes from the socket can answer it.
  bool wantsBytes() const noexcept;

  // Moves the completions that can run now to the end of `out`. When a
  // receive meets the read error, `onBreak` is called once first, so that the
  // caller can record the failure (and its state notification) ahead of that
  // receive's completion.
  void collect(NWConnection::State state, Calls& out, const std::function<void(Calls&)>& onBreak);
  // The completions of writes done only, for events that concern no receive.
  void collectWrites(Calls& out);

 private:
  struct PendingReceive {
    std::size_t maximumLength;
    NWConnection::ReceiveCompletion completion;
  };
  std::deque<PendingReceive> receives_;
  std::string received_;
  bool endOfStream_ = false;
  std::optional<NWError> readError_;
  std::deque<NWConnection::SendCompletion> written_;  // completions of writes done
};

}  // namespace qf
