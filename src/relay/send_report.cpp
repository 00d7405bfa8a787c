#include "relay/send_report.h"

namespace qf {

std::string_view linkEventName(LinkEvent event) noexcept {
  switch (event) {
    case LinkEvent::reused: return "reused";
    case LinkEvent::connected: return "connected";
    case LinkEvent::connectFailed: return "connect-failed";
    case LinkEvent::noReply: return "no-reply";
    case LinkEvent::closed: return "closed";
    case LinkEvent::retried: return "retried";
    case LinkEvent::giveUpOpened: return "give-up-opened";
    case LinkEvent::giveUpExtended: return "give-up-extended";
    case LinkEvent::giveUpClosed: return "give-up-closed";
  }
  return "?";
}

}  // namespace qf
