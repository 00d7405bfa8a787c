#include "platform/nw_delivery.h"

#include <algorithm>

namespace qf {

namespace {

NWError abortedError() { return NWError{std::make_error_code(std::errc::operation_canceled)}; }
NWError notConnectedError() { return NWError{std::make_error_code(std::errc::not_connected)}; }

}  // namespace

void NWDelivery::addReceive(std::size_t maximumLength, NWConnection::ReceiveCompletion completion) {
  receives_.push_back({std::max<std::size_t>(1, maximumLength), std::move(completion)});
}

void NWDelivery::writeDone(NWConnection::SendCompletion completion) { written_.push_back(std::move(completion)); }

void NWDelivery::addBytes(const char* data, std::size_t size) { received_.append(data, size); }

bool NWDelivery::wantsBytes() const noexcept {
  return !receives_.empty() && received_.empty() && !endOfStream_ && !readError_;
}

void NWDelivery::collectWrites(Calls& out) {
  for (NWConnection::SendCompletion& done : written_) {
    out.emplace_back([done = std::move(done)] { done(std::nullopt); });
  }
  written_.clear();
}

void NWDelivery::collect(NWConnection::State state, Calls& out, const std::function<void(Calls&)>& onBreak) {
  using State = NWConnection::State;
  collectWrites(out);
  bool broke = false;
  while (!receives_.empty()) {
    PendingReceive& r = receives_.front();
    if (!received_.empty()) {
      std::string data;
      if (r.maximumLength >= received_.size()) {
        data.swap(received_);
      } else {
        data = received_.substr(0, r.maximumLength);
        received_.erase(0, r.maximumLength);
      }
      out.emplace_back(
          [c = std::move(r.completion), data = std::move(data)]() mutable { c(std::move(data), false, std::nullopt); });
    } else if (endOfStream_ && state == State::ready) {
      out.emplace_back([c = std::move(r.completion)] { c(std::nullopt, true, std::nullopt); });
    } else if (readError_ || state != State::ready) {
      const NWError error = state == State::cancelled ? abortedError() : readError_.value_or(notConnectedError());
      if (readError_ && !broke) {
        broke = true;
        onBreak(out);
      }
      out.emplace_back([c = std::move(r.completion), error] { c(std::nullopt, false, error); });
    } else {
      break;  // wants bytes
    }
    receives_.pop_front();
  }
}

}  // namespace qf
