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

bool addMadeFolders(const std::string& file, const std::vector<std::string>& made, std::string& error) {
  std::vector<std::string> folders = readMadeFolders(file);
  const std::size_t before = folders.size();
  for (const std::string& folder : made) {
    if (folder.find('\n') != std::string::npos || folder.empty() || folder.front() != '/') continue;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  if (folders.size() == before) return true;
  std::string text;
  for (const std::string& folder : folders) text += folder + "\n";
  return replaceFile(file, text, 0644, error);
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
