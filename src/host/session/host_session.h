#pragma once

#include <cstddef>

#include "host/session/message_log.h"

namespace qf {

// The native-messaging host's whole life over two file descriptors: frames in
// on `in`, one reply frame out on `out` for every complete frame, in order.
// A port has no request ids, so replies go out in the order the messages
// came. A frame that is not a JSON object is answered "bad-message". Returns
// 0 at the end of input once every frame has its reply, or as soon as a reply
// cannot be written (`out` closed). Writes nothing but frames, and a line per
// message to `log` when it is on.
//
// With a window of 1 (QF_EXT_WINDOW's default), one thread does it all: it
// reads the next frame itself, only once the previous one is answered, serves
// it (host_message.h), and writes the reply frame in one write. A later
// message never reaches the server before an earlier one, and frames the
// browser sends meanwhile wait in the pipe, so memory stays bounded by one
// read buffer and the message being served however many frames arrive.
//
// With a wider window, up to that many messages are in flight at once
// (message_window.h): a slow companion no longer holds every message behind
// the one it is answering.
int runHostSession(int in, int out, const MessageLog& log, std::size_t window = 1);

}  // namespace qf
