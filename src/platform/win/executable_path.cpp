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

}  // namespace qf
