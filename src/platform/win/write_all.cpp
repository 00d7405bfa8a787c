#include "platform/write_all.h"

#include <windows.h>

#include <io.h>

#include <string>

namespace qf {

namespace {

// Through the handle, so that nothing stands between the bytes and the pipe.
// A failure is the reader gone (ERROR_NO_DATA 232, ERROR_BROKEN_PIPE 109,
// ERROR_PIPE_NOT_CONNECTED 233) or the handle no longer usable: either way it
// takes no more.
bool writeHandle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD size = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), size, &put, nullptr) || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

// Below this, two parts are copied into one write: a pipe's reader gets a
// small frame in one piece, and the copy costs less than a second call.
constexpr std::size_t kJoinBelow = 64 * 1024;

}  // namespace

bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes, {}); }

bool writeAll(int fd, std::string_view first, std::string_view second) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!first.empty() && !second.empty() && first.size() + second.size() < kJoinBelow) {
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return writeHandle(h, joined);
  }
  return writeHandle(h, first) && writeHandle(h, second);
}

}  // namespace qf
