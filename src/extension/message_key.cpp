#include "extension/message_key.h"

#include "platform/system_version.h"

namespace qf {

std::string_view currentMessageKey() {
  // The platform constant is read only once the version test has said yes.
  return isOperatingSystemAtLeastVersion({11, 0, 0}) ? SFExtensionMessageKey : std::string_view("message");
}

}  // namespace qf
