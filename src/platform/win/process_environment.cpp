#include "platform/process_environment.h"

#include <windows.h>

#include "platform/win/wide_text.h"

namespace qf {

ProcessEnvironment ProcessEnvironment::current() {
  Variables variables;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::string text = win::utf8(entry);
    // "=C:=C:\..." entries keep each drive's folder: no variables.
    const std::size_t eq = text.find('=', 1);
    if (text.empty() || text[0] == '=' || eq == std::string::npos) continue;
    variables.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return ProcessEnvironment(Taken{}, std::move(variables));
}

}  // namespace qf
