#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Paths as text, the way the system writes them: "/" between names on Linux,
// "\" on Windows, where an absolute path starts with a drive ("C:\") or two
// separators (a share, or "\\?\").
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline bool isPathSeparator(char ch) noexcept { return ch == '/' || (kPathSeparator == '\\' && ch == '\\'); }

inline bool isAbsolutePath(std::string_view path) noexcept {
  if (kPathSeparator == '/') return !path.empty() && path.front() == '/';
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && isPathSeparator(path[2]);
  return drive || (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1]));
}

// `folder` and `name` with one separator between them.
inline std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && !isPathSeparator(path.back())) path += kPathSeparator;
  path += name;
  return path;
}

// The folders of a list such as PATH, split at `separator` (':' on Linux,
// ';' on Windows); empty entries name no folder and are left out.
inline std::vector<std::string> splitPathList(std::string_view list, char separator) {
  std::vector<std::string> folders;
  while (true) {
    const std::size_t end = list.find(separator);
    if (const auto folder = list.substr(0, end); !folder.empty()) folders.emplace_back(folder);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return folders;
}

}  // namespace qf
