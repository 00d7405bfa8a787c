#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/nw_error.h"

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
// never mix their reports. Holds no message or reply content: only events,
// why connections were not ready, and the reason of a failure reply made on
// this side.
struct SendReport {
  // A send makes at most two attempts of three events each, and two give-up events.
  static constexpr std::size_t kMaxEvents = 12;
  static constexpr std::size_t kMaxAttempts = 2;

  void add(LinkEvent event) noexcept {
    if (count < kMaxEvents) events[count++] = event;
  }
  // A connect-failed event, with why: the error of the call's latest connect
  // when that connect did not become ready, or nothing when the connection
  // had been ready (it was lost before the line went).
  void addConnectFailed() noexcept {
    add(LinkEvent::connectFailed);
    if (connectFailures < kMaxAttempts) whyNotReady[connectFailures++] = latestConnect;
    latestConnect.reset();
  }

  std::array<LinkEvent, kMaxEvents> events{};
  std::size_t count = 0;
  // For each connect-failed event in turn, why its connection was not ready.
  std::array<std::optional<NWError>, kMaxAttempts> whyNotReady{};
  std::size_t connectFailures = 0;
  // How the call's latest connect ended when it did not become ready; set by
  // the connect, taken by the attempt that then finds it not ready.
  std::optional<NWError> latestConnect;
  // The reason of the failure reply made here that the message got, or
  // nothing when its reply is the server's.
  std::optional<std::string_view> failure;
};

}  // namespace qf
