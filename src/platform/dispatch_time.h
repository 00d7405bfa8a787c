#pragma once

#include <chrono>

namespace qf {

// A point on the monotonic clock, used as a wait deadline.
using DispatchTime = std::chrono::steady_clock::time_point;

// Now plus `seconds`, for wait deadlines.
inline DispatchTime dispatchTimeAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace qf
