#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

namespace qf::bench {

// Why the run of one peer failed: its figures are left out and the driver
// goes on with the next run.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fails the run, saying `what` ("timeout: what" when its phase ran out of time).
[[noreturn]] void fail(const std::string& what);
// The same for a system call that failed: what errno says is added.
[[noreturn]] void failErrno(const std::string& what);

// Set when the current phase has run out of time; blocking calls then return
// EINTR, and the loops around them check this before trying again.
extern volatile std::sig_atomic_t gTimedOut;

// Installs the phase alarm's handler. Once, before the first phase.
void installPhaseAlarm();

// A time limit on everything done while it lives. The alarm comes without
// SA_RESTART, so a blocking read, write or wait returns EINTR when the phase
// runs out of time; it fires again every second until the phase ends, so a
// call that began just after the first one is cut short too.
class PhaseTimer {
 public:
  explicit PhaseTimer(int seconds);
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
};

}  // namespace qf::bench
