#include "host/session/host_session.h"

#include "host/session/frame_reader.h"
#include "host/session/host_message.h"
#include "host/session/message_window.h"
#include "platform/write_all.h"

namespace qf {

int runHostSession(int in, int out, const MessageLog& log, std::size_t window) {
  if (window > 1) return MessageWindow::run(in, out, log, window);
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
