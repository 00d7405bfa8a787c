#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace qf {

// The request line for a message: the message as compact JSON followed by one
// LF, which is then its only raw line feed. Nothing when the message is not a
// string-keyed dictionary or holds anything JSON cannot represent.
std::optional<std::string> makeRequestLine(const Value& message);

}  // namespace qf
