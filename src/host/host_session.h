#pragma once

#include "host/message_log.h"

namespace qf {

// The native-messaging host's whole life over two file descriptors: frames in
// on `in`, one reply frame out on `out` for every complete frame, in order.
//
// One thread does it all: it reads the next frame itself, only once the
// previous one is answered, serves it, and writes the reply frame in one
// write. A port has no request ids, so a later message must not overtake an
// earlier one; and frames the browser sends meanwhile wait in the pipe, so
// memory stays bounded by one read buffer and the frame being served however
// many frames arrive. A frame that is not JSON is relayed as an absent message
// ("bad-message"). Returns at the end of input once every frame has its
// reply, or as soon as `out` is closed. Writes nothing but frames, and a line
// per message to `log` when it is on.
int runHostSession(int in, int out, const MessageLog& log);

}  // namespace qf
