#pragma once

#include <string_view>

namespace qf {

// Writes all of `bytes` to `fd`, going on after a signal, and waiting for room
// when the descriptor is non-blocking; false once the descriptor takes no
// more (EPIPE and the like: whoever read it has gone).
bool writeAll(int fd, std::string_view bytes);
// The same for `first` then `second`, gathered into one write where the
// descriptor takes them at once.
bool writeAll(int fd, std::string_view first, std::string_view second);

}  // namespace qf
