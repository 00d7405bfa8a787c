#pragma once

#include <string_view>

namespace qf {

// The key under which a message arrives and its reply leaves on the running
// system: the platform's message key from version 11.0.0 on, "message" before.
// Asks the version test each time; a request asks once and keeps the answer.
std::string_view currentMessageKey();

}  // namespace qf
