#include "support/companion_response.h"

namespace qf::testing {

using namespace std::chrono_literals;

void Gate::open() {
  {
    MutexLock g(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait(const std::function<bool()>& giveUp, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueMutexLock g(mutex_);
  while (!open_) {
    if (giveUp && giveUp()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(g.native(), 5ms);
  }
  return true;
}

Response& Response::write(std::string bytes) {
  steps_.push_back({Step::Kind::write, std::move(bytes), {}, nullptr});
  return *this;
}

Response& Response::pause(std::chrono::milliseconds duration) {
  steps_.push_back({Step::Kind::pause, {}, duration, nullptr});
  return *this;
}

Response& Response::waitFor(std::shared_ptr<Gate> gate) {
  steps_.push_back({Step::Kind::waitFor, {}, {}, std::move(gate)});
  return *this;
}

Response& Response::open(std::shared_ptr<Gate> gate) {
  steps_.push_back({Step::Kind::open, {}, {}, std::move(gate)});
  return *this;
}

Response& Response::close() {
  steps_.push_back({Step::Kind::close, {}, {}, nullptr});
  return *this;
}

Response& Response::reset() {
  steps_.push_back({Step::Kind::reset, {}, {}, nullptr});
  return *this;
}

}  // namespace qf::testing
