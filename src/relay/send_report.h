#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

// What the link did on its way to the server for one message, in order.
enum class LinkEvent : std::uint8_t {
  reused,          // the shared connection carried the line
  connected,       // a new connection became ready
  connectFailed,   // the connection was not ready: nothing was sent on it
  noReply,         // no reply line in time
  closed,          // the connection ended or broke before a reply line
  retried,         // the line goes once more, on a new connection
  giveUpOpened,    // the give-up period opened
  giveUpExtended,  // a dead reply while the give-up period was open extended it
  giveUpClosed,    // the give-up period ended: by its time, or by a live reply
};

// The event's name in a log line: "reused", "connect-failed", "give-up-opened"...
std::string_view linkEventName(LinkEvent event) noexcept;

// What one message's trip did, for the host's log: filled by the call that
// carries the message (send() and what it calls, and the handler for a
// message it refuses), on that call's thread alone, so calls that run at once
// never mix their reports. Holds no message or reply content: only events and
// the reason of a failure reply made on this side.
struct SendReport {
  // A send makes at most two attempts of three events each, and two give-up events.
  static constexpr std::size_t kMaxEvents = 12;

  void add(LinkEvent event) noexcept {
    if (count < kMaxEvents) events[count++] = event;
  }

  std::array<LinkEvent, kMaxEvents> events{};
  std::size_t count = 0;
  // The reason of the failure reply made here that the message got, or
  // nothing when its reply is the server's.
  std::optional<std::string_view> failure;
};

}  // namespace qf
