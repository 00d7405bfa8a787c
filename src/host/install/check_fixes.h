#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/install/host_manifest.h"
#include "host/install/manifest_locations.h"

namespace qf {

// Where the package puts the host; a manifest naming it is the package's.
inline constexpr const char* kPackageBinary = "/usr/lib/qf-native-host/qf-native-host";

// The commands that put right what --check finds, for the way the host was
// installed: by the package (apt puts its own files back), or by the host's
// own --install (which scripts/install-host runs), run with the binary that
// checks. Each problem the check shows ends with one of these, after
// kFixMark.
inline constexpr std::string_view kFixMark = "; fix: ";

class CheckFixes {
 public:
  // For a check run by `checker` (this process's own file).
  explicit CheckFixes(std::string checker);

  // Writes the manifest that `location` should hold again (and the binary it
  // names): the package's reinstall for a system manifest of the package's
  // (it names `named`, the package's binary) or when the check is the
  // package's, else --install for that browser in that scope, with `ids` (or
  // a placeholder when none could be read).
  std::string reinstall(const ManifestLocation& location, const std::string& named,
                        const std::vector<std::string>& ids) const;
  // Installs for every browser found, when no browser has a manifest.
  std::string firstInstall() const;
  // Installs for `browser` as the Flatpak app `appId`.
  std::string flatpakInstall(std::string_view appId, BrowserFamily family) const;
  // Installs for every user, in the system's folders: what a browser under a
  // policy that forbids user manifests reads.
  std::string systemInstall(std::string_view browser, BrowserFamily family, const std::vector<std::string>& ids) const;
  // Lets this user look into `folder`, which `owner` owns.
  static std::string lookInto(const std::string& folder, std::uint32_t owner, std::uint32_t user);

  bool package() const { return package_; }

 private:
  std::string host_;  // the command that runs the host's --install
  bool package_;
};

// A word as sh reads it back: as it is when it holds nothing sh would take
// apart, else in single quotes.
std::string shellQuoted(std::string_view word);

// `problem` with `fix` after kFixMark.
std::string withFix(const std::string& problem, const std::string& fix);

}  // namespace qf
