// The installer's file operations on Windows, through std::filesystem's wide
// paths (so a user's folder with any letters works) and a rename that
// replaces the old file in one step.
#include "host/install/install_files.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace qf {

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string describe(const std::error_code& ec) { return ec.message(); }

}  // namespace

bool makeFolders(const std::string& folder, std::string& error, std::vector<std::string>* made) {
  // The folders not there yet, outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = pathOf(folder); !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.insert(missing.begin(), at);
    if (at == at.parent_path()) break;
  }
  fs::create_directories(pathOf(folder), ec);
  if (ec && !fs::is_directory(pathOf(folder))) {
    error = "cannot make " + folder + ": " + describe(ec);
    return false;
  }
  if (made != nullptr) {
    for (const fs::path& m : missing) {
      const std::u8string text = m.u8string();
      made->emplace_back(text.begin(), text.end());
    }
  }
  return true;
}

bool replaceFile(const std::string& file, const std::string& text, unsigned /*mode*/, std::string& error) {
  const fs::path target = pathOf(file);
  fs::path temporary = target;
  temporary += L".qf-new";
  {
    // Written whole and flushed to the disk before it takes the name.
    const HANDLE h =
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = "cannot write " + file + ": Windows error " + std::to_string(::GetLastError());
      return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
      DWORD put = 0;
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
      ok = ::WriteFile(h, text.data() + done, size, &put, nullptr) && put > 0;
      done += put;
    }
    ok = ok && ::FlushFileBuffers(h);
    ::CloseHandle(h);
    if (!ok) {
      ::DeleteFileW(temporary.c_str());
      error = "cannot write " + file;
      return false;
    }
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    error = "cannot replace " + file + ": Windows error " + std::to_string(code);
    return false;
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& file) {
  std::ifstream in(pathOf(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool removeFile(const std::string& file, std::string& error) {
  std::error_code ec;
  fs::remove(pathOf(file), ec);
  if (ec) {
    error = "cannot remove " + file + ": " + describe(ec);
    return false;
  }
  return true;
}

bool removeEmptyFolder(const std::string& folder) {
  std::error_code ec;
  return fs::is_empty(pathOf(folder), ec) && !ec && fs::remove(pathOf(folder), ec) && !ec;
}

bool fileThere(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(pathOf(path), ec));
}

bool folderThere(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(pathOf(path), ec);
}

}  // namespace qf
