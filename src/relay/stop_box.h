#pragma once

#include <mutex>

#include "relay/relay_link.h"

namespace qf {

// Tells an exchange's reply reader that the exchange is over: once `v` is
// set, a receive completion drops what it got and asks for nothing more.
// Shared by the exchange and its receive completions.
class QFRelayLink::QFStopBox {
 public:
  bool stopped() {
    std::lock_guard<std::mutex> guard(l);
    return v;
  }
  void stop() {
    std::lock_guard<std::mutex> guard(l);
    v = true;
  }

 private:
  std::mutex l;    // guards v
  bool v = false;  // guarded by l: the exchange is over
};

}  // namespace qf
