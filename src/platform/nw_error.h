#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/user_identity.h"

namespace qf {

// Why a connection did not become ready, as far as a person reading the
// host's log needs to tell one failure from another. Nothing on a message's
// road acts on it: a connection that is not ready is a connection that is
// not ready, whatever the cause.
enum class ConnectCause : std::uint8_t {
  other,              // anything below does not cover
  refused,            // nothing listens there: the address answered with a reset
  timedOut,           // no answer in time
  nameNotFound,       // the host names no address (an empty host included)
  nameLookupFailed,   // the resolver could not say (no name server answered, say)
  unreachable,        // no route to the address
  untrustedListener,  // what listens there belongs to a user this host does not trust
  unknownListener,    // the kernel could not tell who listens there, or whether it is here
};

// The cause's name in a log line: "refused", "timed-out", "name-not-found"...
std::string_view connectCauseName(ConnectCause cause) noexcept;

// A connection failure. On a message's road, callers only ever test whether
// one is present; the error of a waiting state also says why the connection
// did not become ready, for the log.
struct NWError {
  std::error_code code;
  ConnectCause cause = ConnectCause::other;
  // With untrustedListener: the user who owns what listens there, when the
  // kernel told.
  std::optional<UserIdentity> listenerOwner = std::nullopt;
};

}  // namespace qf
