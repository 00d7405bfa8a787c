#include "host/host_session.h"

#include "host/frame_reader.h"
#include "host/host_message.h"
#include "host/write_all.h"

namespace qf {

int runHostSession(int in, int out) {
  FrameReader frames = FrameReader::forFd(in);
  while (std::optional<IncomingMessage> message = readMessage(frames)) {
    const ReplyFrame reply = serveMessage(*message);
    if (!writeAll(out, reply.head(), reply.lent())) break;  // the browser has gone
  }
  return 0;
}

}  // namespace qf
