#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/session/frame_reader.h"
#include "host/session/reply_frame.h"
#include "relay/send_report.h"

namespace qf {

// One message from the browser, as the host session takes it in two steps:
// read (in frame order, one thread), then served.

// A message as read: its frame (the payload's size, or above the limit) and
// the request line it makes, written while the frame was read; nothing when it
// makes none (not a JSON object, a number JSON cannot carry, a frame above the
// limit).
struct IncomingMessage {
  FrameInfo frame;
  std::optional<std::string> line;
};

// Called with a frame's length once its header is read, before anything is
// kept of its payload (never for a frame above the limit, of which nothing is
// kept); it may block until the host can take that much.
using FrameAdmission = std::function<void(std::uint32_t length)>;

// Reads the next frame into a message, with no tree of values and no copy of
// the payload: its bytes go from the read buffer into the request line. Nothing
// at the end of input (a frame cut off by it included).
std::optional<IncomingMessage> readMessage(FrameReader& frames, const FrameAdmission& admit = {});

// Relays the message to the companion server (or answers "bad-message") and
// returns the reply frame to write. `report`, when given, receives what the
// link did and the message's failure, if any: "bad-message", a failure of the
// link, or the reason a reply that cannot be framed was replaced with. Blocks
// like the link's send; safe from any thread.
// The message is taken, so that its line is moved on rather than copied.
ReplyFrame serveMessage(IncomingMessage&& message, SendReport* report = nullptr);

}  // namespace qf
