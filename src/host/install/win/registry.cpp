#include "host/install/win/registry.h"

#include <windows.h>

#include <vector>

#include "platform/win/wide_text.h"

namespace qf::win {

namespace {

HKEY rootOf(Hive hive) { return hive == Hive::user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The 64-bit view of the machine's keys, which 64-bit browsers read.
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::string failure(const char* what, Hive hive, const std::string& key, LONG code) {
  return std::string("cannot ") + what + " " + hiveName(hive) + "\\" + key + ": Windows error " + std::to_string(code);
}

}  // namespace

const char* hiveName(Hive hive) noexcept { return hive == Hive::user ? "HKCU" : "HKLM"; }

bool setDefaultValue(Hive hive, const std::string& key, const std::string& value, std::string& error) {
  HKEY opened = nullptr;
  LONG rc = ::RegCreateKeyExW(rootOf(hive), wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &opened,
                              nullptr);
  if (rc != ERROR_SUCCESS) {
    error = failure("make", hive, key, rc);
    return false;
  }
  const std::wstring text = wide(value);
  rc = ::RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) {
    error = failure("write", hive, key, rc);
    return false;
  }
  return true;
}

std::optional<std::string> textValue(Hive hive, const std::string& key, const std::string& name) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(rootOf(hive), wide(key).c_str(), 0, KEY_QUERY_VALUE | kView, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring valueName = wide(name);
  const wchar_t* asked = name.empty() ? nullptr : valueName.c_str();
  DWORD type = 0, size = 0;
  LONG rc = ::RegQueryValueExW(opened, asked, nullptr, &type, nullptr, &size);
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    rc = ::RegQueryValueExW(opened, asked, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  }
  ::RegCloseKey(opened);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return utf8(std::wstring_view(text.data()));
}

std::optional<std::string> defaultValue(Hive hive, const std::string& key) { return textValue(hive, key, ""); }

std::optional<std::uint32_t> numberValue(Hive hive, const std::string& key, const std::string& name) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(rootOf(hive), wide(key).c_str(), 0, KEY_QUERY_VALUE | kView, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc =
      ::RegQueryValueExW(opened, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(opened);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return value;
}

bool deleteKey(Hive hive, const std::string& key, std::string& error) {
  const LONG rc = ::RegDeleteKeyExW(rootOf(hive), wide(key).c_str(), kView, 0);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
  error = failure("delete", hive, key, rc);
  return false;
}

}  // namespace qf::win
