#include "host/install/install_record.h"

#include <algorithm>

#include "host/install/install_files.h"

namespace qf {

std::vector<std::string> readMadeFolders(const std::string& file) {
  std::vector<std::string> folders;
  const auto text = readWholeFile(file);
  if (!text) return folders;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    // Only absolute paths: a line of anything else names no folder of ours.
    if (end > at && (*text)[at] == '/') folders.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return folders;
}

namespace {

bool listable(const std::string& folder) {
  return !folder.empty() && folder.front() == '/' && folder.find('\n') == std::string::npos;
}

}  // namespace

bool writeMadeFolders(const std::string& file, const std::vector<std::string>& folders, std::string& error) {
  std::string text;
  std::vector<std::string> listed;
  for (const std::string& folder : folders) {
    if (!listable(folder) || std::find(listed.begin(), listed.end(), folder) != listed.end()) continue;
    listed.push_back(folder);
    text += folder + "\n";
  }
  return text.empty() ? removeFile(file, error) : replaceFile(file, text, 0644, error);
}

bool addMadeFolders(const std::string& file, const std::vector<std::string>& made, std::string& error) {
  std::vector<std::string> folders = readMadeFolders(file);
  const std::size_t before = folders.size();
  for (const std::string& folder : made) {
    if (listable(folder) && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  return folders.size() == before || writeMadeFolders(file, folders, error);
}

std::vector<std::string> removeEmptyFolders(std::vector<std::string> folders) {
  // A folder's path is longer than that of every folder it is inside.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> removed;
  for (const std::string& folder : folders) {
    if (removeEmptyFolder(folder)) removed.push_back(folder);
  }
  return removed;
}

}  // namespace qf
