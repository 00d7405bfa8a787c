#pragma once

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "relay/relay_link.h"

namespace qf {

// Tells an exchange's reply reader that the exchange is over: once `v` is
// set, a receive completion drops what it got and asks for nothing more.
// Shared by the exchange and its receive completions.
class QFRelayLink::QFStopBox {
 public:
  bool stopped() EXCLUDES(l) {
    MutexLock guard(l);
    return v;
  }
  void stop() EXCLUDES(l) {
    MutexLock guard(l);
    v = true;
  }

 private:
  Mutex l;
  bool v GUARDED_BY(l) = false;  // the exchange is over
};

}  // namespace qf
