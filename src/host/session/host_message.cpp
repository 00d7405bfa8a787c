#include "host/session/host_message.h"

#include "extension/message_relay.h"
#include "extension/request_line.h"

namespace qf {

namespace {

// Writes the request line while the frame's bytes come in.
class RequestLineSink final : public FrameSink {
 public:
  explicit RequestLineSink(const FrameAdmission& admit) : admit_(admit) {}
  void begin(std::uint32_t length) override {
    if (admit_) admit_(length);
    writer_.emplace(length);
  }
  bool take(std::string_view piece) override { return writer_->write(piece); }
  std::optional<std::string> finish() { return writer_ ? writer_->finish() : std::nullopt; }

 private:
  const FrameAdmission& admit_;
  std::optional<RequestLineWriter> writer_;
};

}  // namespace

std::optional<IncomingMessage> readMessage(FrameReader& frames, const FrameAdmission& admit) {
  RequestLineSink sink(admit);
  const std::optional<FrameInfo> frame = frames.next(sink);
  if (!frame) return std::nullopt;
  return IncomingMessage{*frame, frame->oversized ? std::nullopt : sink.finish()};
}

ReplyFrame serveMessage(IncomingMessage&& message, SendReport* report) {
  return encodeReplyFrame(relayRequestLine(std::move(message.line), report),
                          report != nullptr ? &report->failure : nullptr);
}

}  // namespace qf
