#pragma once

#include <string>
#include <vector>

namespace qf {

// The folders an install made, so that uninstall takes back those and no
// other: a browser's NativeMessagingHosts folder, ~/.mozilla where there was
// none, a Flatpak app's folder, ~/.local/bin. They are listed, one absolute
// path a line, in a small file beside the binary (InstallPaths::record), which
// each install adds to and which goes with the binary. A staged install
// (--destdir) records nothing: what a package holds, its package manager
// takes back.

// The folders the record at `file` lists; none when there is no record.
std::vector<std::string> readMadeFolders(const std::string& file);

// Adds `made` to the record at `file` (each folder once), replacing it whole;
// no record is made for nothing. A path holding a line feed cannot be listed
// and is left out: it stays when uninstalled.
bool addMadeFolders(const std::string& file, const std::vector<std::string>& made, std::string& error);

// Replaces the record at `file` with `folders` (each once), or removes it
// when there are none.
bool writeMadeFolders(const std::string& file, const std::vector<std::string>& folders, std::string& error);

// Removes each of `folders` that is empty, the deepest first, so that a folder
// made inside another goes before it; returns those removed, in that order.
std::vector<std::string> removeEmptyFolders(std::vector<std::string> folders);

}  // namespace qf
