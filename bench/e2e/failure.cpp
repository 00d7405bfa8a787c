/*
 * Turns SIGALRM into an exception thrown from ordinary code: the handler only sets a flag and
 * rearms the alarm, and fail() or failErrno() later throws, marking the message as a timeout while
 * the flag is set.
 */
#include "e2e/failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf::bench {

volatile std::sig_atomic_t gTimedOut = 0;

namespace {

void onAlarm(int) {
  gTimedOut = 1;
  ::alarm(1);
}

}  // namespace

[[noreturn]] void fail(const std::string& what) {
  if (gTimedOut) throw Failure("timeout: " + what);
  throw Failure(what);
}

[[noreturn]] void failErrno(const std::string& what) {
  const int error = errno;
  if (gTimedOut) throw Failure("timeout: " + what);
  throw Failure(what + ": " + std::strerror(error));
}

void installPhaseAlarm() {
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART, on purpose
  ::sigaction(SIGALRM, &sa, nullptr);
}

// The process has one alarm and one flag, so timers must not nest: an inner one would cancel the
// outer.
PhaseTimer::PhaseTimer(int seconds) {
  gTimedOut = 0;
  ::alarm(static_cast<unsigned>(seconds));
}

PhaseTimer::~PhaseTimer() {
  ::alarm(0);
  gTimedOut = 0;
}

}  // namespace qf::bench
