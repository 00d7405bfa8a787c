#pragma once

#include <string>
#include <string_view>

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

}  // namespace qf
