#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/install/host_manifest.h"
#include "host/install/manifest_locations.h"
#include "platform/host_system.h"
#include "platform/trusted_file.h"
#include "platform/user_identity.h"

namespace qf {

// Where the package puts the host; a manifest naming it is the package's.
inline constexpr const char* kPackageBinary = "/usr/lib/qf-native-host/qf-native-host";

// The commands that put right what --check finds, in the words of the system
// they are for (a value, so that both systems' are made and tested on
// either): sh's commands on Linux, the Command Prompt's on Windows. Each
// problem the check shows ends with one of these, after kFixMark.
inline constexpr std::string_view kFixMark = "; fix: ";

// What Windows Installer put in place when the host came from the .msi, as
// the .msi records it (HKCU\Software\qf-native-host): its repair puts back
// the program, the manifests and the keys.
struct MsiInstall {
  std::string folder;       // where it put the program
  std::string productCode;  // "{...}": what its repair is asked for
};

// The installs --check proposes, for the way the host was installed: by the
// package (apt puts its own files back) or the .msi (its repair does), or
// by the host's own --install (which scripts/install-host runs), run with
// the binary that checks.
class CheckFixes {
 public:
  // For a check run by `checker` (this process's own file) on `system`;
  // `msi` when the .msi installed the host there.
  explicit CheckFixes(std::string checker, HostSystem system = kHostSystem, std::optional<MsiInstall> msi = {});

  // Writes the manifest that `location` should hold again (and the binary it
  // names): the package's reinstall for a system manifest of the package's
  // (it names `named`, the package's binary) or when the check is the
  // package's, the .msi's repair for a manifest in its folder or naming its
  // program, else --install for that browser in that scope, with `ids` (or a
  // placeholder when none could be read).
  std::string reinstall(const ManifestLocation& location, const std::string& named,
                        const std::vector<std::string>& ids) const;
  // Installs for every browser found, when no browser has a manifest.
  std::string firstInstall() const;
  // Installs for `browser` as the Flatpak app `appId`.
  std::string flatpakInstall(std::string_view appId, BrowserFamily family) const;
  // Installs for every user, in the system's folders (HKLM on Windows): what
  // a browser under a policy that forbids user manifests reads.
  std::string systemInstall(std::string_view browser, BrowserFamily family, const std::vector<std::string>& ids) const;
  // Lets this user look into `folder`, which `owner` owns.
  static std::string lookInto(const std::string& folder, std::uint32_t owner, std::uint32_t user);

  bool package() const { return package_; }

 private:
  std::string install(std::string_view options, BrowserFamily family, const std::vector<std::string>& ids) const;

  std::string host_;  // the command that runs the host's --install
  HostSystem system_;
  bool package_;
  std::optional<MsiInstall> msi_;
};

// `command` as one who may change the whole machine runs it: with sudo, or
// on Windows from a Command Prompt run as administrator.
std::string asAdministrator(const std::string& command, HostSystem system = kHostSystem);

// The command that makes the ignored settings file at `path` one the host
// reads, from what was wrong with it or with a step on its way (`fault`);
// `owned` when this user owns that step, who may then change it without
// being an administrator, and `self` is this user.
std::string settingsFileFix(const std::string& path, const TrustFault& fault, bool owned, const UserIdentity& self,
                            HostSystem system = kHostSystem);

// The command that makes line `line` of the settings file `file` the
// `assignment` ("NAME=value").
std::string settingLineFix(const std::string& file, std::size_t line, const std::string& assignment,
                           HostSystem system = kHostSystem);

// The command that adds `line` to the user's settings file `file` (empty when
// no home is known: where it usually is).
std::string addSettingFix(const std::string& file, const std::string& line, HostSystem system = kHostSystem);

// The command that sets the environment variable `name` to `value` for what
// the user starts next (or takes it away).
std::string environmentFix(std::string_view name, const std::string& value, HostSystem system = kHostSystem);

// A word as sh reads it back: as it is when it holds nothing sh would take
// apart, else in single quotes.
std::string shellQuoted(std::string_view word);

// A word as the system's command line reads it back: sh's, or on Windows the
// Command Prompt's and a program's (CommandLineToArgvW): as it is when
// plain, else in double quotes.
std::string commandQuoted(std::string_view word, HostSystem system = kHostSystem);

// `problem` with `fix` after kFixMark.
std::string withFix(const std::string& problem, const std::string& fix);

}  // namespace qf
