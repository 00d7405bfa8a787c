#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qf {

// The file operations of install and uninstall. Each reports failure as a
// message in `error` rather than throwing.

// Makes `folder` and the folders above it (0755), adding to `made` (when
// given) each one it made, the outermost first.
bool makeFolders(const std::string& folder, std::string& error, std::vector<std::string>* made = nullptr);

// Replaces `file` with `text` at once: written beside it under a temporary
// name, synced to the disk and renamed, and the folder synced, so a browser
// never reads half a manifest, a running host keeps the binary it started
// from, and a crash leaves the old file or the new one, never an empty one.
bool replaceFile(const std::string& file, const std::string& text, unsigned mode, std::string& error);

// The whole of a file; nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& file);

// Removes a file; true when it is gone (or was never there).
bool removeFile(const std::string& file, std::string& error);

// Removes `folder` if it is empty; true when it did.
bool removeEmptyFolder(const std::string& folder);

// Whether a file (or a link, even a dangling one) is at `path`.
bool fileThere(const std::string& path);
bool folderThere(const std::string& path);

}  // namespace qf
