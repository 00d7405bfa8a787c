#include "host/session/host_session.h"

#include "host/session/frame_reader.h"
#include "host/session/host_message.h"
#include "host/session/message_window.h"
#include "platform/write_all.h"
#include "relay/relay_link.h"

namespace qf {

int runHostSession(int in, int out, const MessageLog& log, std::size_t window) {
  if (window > 1) {
    // The messages served at once beside the first each need a connection:
    // the link keeps them open for the next ones rather than make a new one
    // for each.
    QFRelayLink::keepSpareConnections(window);
    return MessageWindow::run(in, out, log, window);
  }
  FrameReader frames = FrameReader::forFd(in);
  while (std::optional<IncomingMessage> message = readMessage(frames)) {
    MessageLog::Entry logged(log, message->frame);  // does nothing while the log is off
    const ReplyFrame reply = serveMessage(std::move(*message), logged.report());
    const bool written = writeAll(out, reply.head(), reply.lent());
    logged.end(reply.size());
    if (!written) break;  // the browser has gone
  }
  return 0;
}

}  // namespace qf
