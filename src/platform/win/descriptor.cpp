#include "platform/descriptor.h"

#include <windows.h>

#include <io.h>

#include <cerrno>

namespace qf {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr DWORD kMostAtOnce = 1u << 30;

DWORD clamped(std::size_t size) { return size > kMostAtOnce ? kMostAtOnce : static_cast<DWORD>(size); }

}  // namespace

std::ptrdiff_t readSome(int fd, char* buffer, std::size_t size) {
  const HANDLE h = handleOf(fd);
  DWORD got = 0;
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (!::ReadFile(h, buffer, clamped(size), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer of a pipe has gone: that is the end of input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t writeSome(int fd, const char* bytes, std::size_t size) {
  const HANDLE h = handleOf(fd);
  DWORD put = 0;
  if (h == INVALID_HANDLE_VALUE || !::WriteFile(h, bytes, clamped(size), &put, nullptr)) return -1;
  return static_cast<std::ptrdiff_t>(put);
}

bool hasRoomNow(int) { return true; }

bool isRegularFile(int fd) {
  const HANDLE h = handleOf(fd);
  return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK;
}

bool isTerminal(int fd) {
  DWORD mode;
  const HANDLE h = handleOf(fd);
  return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::_close(fd);
}

}  // namespace qf
