#include "platform/executable_path.h"

#include <windows.h>

#include <vector>

#include "platform/win/wide_text.h"

namespace qf {

std::string executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "";
    if (n < buffer.size()) return win::utf8(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 4);
  }
  return "";
}

ProgramFile programFileAt(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ProgramFile::missing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ProgramFile::notRegular;
  return ProgramFile::program;
}

}  // namespace qf
