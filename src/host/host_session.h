#pragma once

#include <cstddef>

namespace qf {

// How many bytes of frames read from stdin may wait to be served before the
// reader stops reading (32 MiB).
inline constexpr std::size_t kMaxQueuedFrameBytes = 32u * 1024 * 1024;

// The native-messaging host's whole life over two file descriptors: frames in
// on `in`, one reply frame out on `out` for every complete frame, in order.
//
// A reader thread takes frames off `in` as they come, into a queue bounded in
// bytes; this thread serves them one at a time, in arrival order, since a port
// has no request ids and a later message must not overtake an earlier one.
// A frame that is not JSON is relayed as an absent message ("bad-message").
// Returns at the end of input once every frame has its reply, or as soon as
// `out` is closed. Writes nothing but frames.
struct HostOptions {
  std::size_t queueBytes = kMaxQueuedFrameBytes;
};
int runHostSession(int in, int out, const HostOptions& options = {});

}  // namespace qf
