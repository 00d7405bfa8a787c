#include "platform/log_destination.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/path_text.h"
#include "platform/trusted_file.h"

namespace qf {

namespace {

// Whether two handles stand for one file or pipe: the same handle, or (on
// Windows 10 and later) two handles of one object.
bool sameObject(HANDLE a, HANDLE b) {
  if (a == b) return true;
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare = reinterpret_cast<Compare>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  if (compare != nullptr && compare(a, b)) return true;
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return ::GetFileType(a) == FILE_TYPE_DISK && ::GetFileType(b) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(a, &ia) && ::GetFileInformationByHandle(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

bool isOpen(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace

int openLogDestination(const std::optional<std::string>& setting, std::string& problem) {
  problem.clear();
  if (!setting || setting->empty()) return -1;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (*setting == kLogToStderr) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!isOpen(err)) {
      problem = "stderr is not open";
      return -1;
    }
    if (isOpen(out) && sameObject(err, out)) {
      problem = kStderrIsStdout;
      return -1;
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), err, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      problem = "stderr is not open";
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY);
    if (fd < 0) ::CloseHandle(copy);
    return fd;
  }
  if (!isAbsolutePath(*setting)) {
    problem = "not an absolute path, nor \"stderr\"";
    return -1;
  }
  const int fd = openTrustedForAppend(*setting, problem);
  if (fd < 0) return -1;
  if (isOpen(out) && sameObject(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), out)) {
    ::_close(fd);
    problem = "it is the host's own output, where only frames may go";
    return -1;
  }
  return fd;
}

}  // namespace qf
