#pragma once

#include <optional>
#include <string>

#include "host/install/install_context.h"
#include "host/install/install_options.h"

namespace qf {

// Where install writes and uninstall looks, every path absolute and tidy.
struct InstallPaths {
  std::string destdir;  // everything is written below it; empty for none
  std::string bindir;   // as the browsers see it (no destdir), like the two below
  std::string binary;   // the host in bindir: what the manifests name
  std::string manual;   // PREFIX/share/man/man1/qf-native-host.1; empty for --bindir without --prefix
  std::string record;   // beside the binary: the folders install made (install_record.h)
};

// The request's paths made absolute against the working folder and checked,
// with the scope's defaults (PREFIX/bin, the prefix ~/.local for a user and
// /usr/local for --system; --bindir moves the binary alone) and its rule (--system writes the system's
// folders: root only, unless below a destdir). Nothing, and why in `err`,
// when they cannot be had.
std::optional<InstallPaths> settleInstallPaths(const InstallRequest& request, const InstallContext& context,
                                               std::string& err);

// `path` made absolute against `workingFolder` and tidied, without resolving
// links (a prefix may not exist yet). Nothing, and why in `err` (`what` names
// the path), for a path that has no business in a manifest: control
// characters, or bytes that are not UTF-8.
std::optional<std::string> cleanPath(const std::string& path, const std::string& workingFolder, const char* what,
                                     std::string& err);

}  // namespace qf
