#include "host/install/check_fixes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace qf {

namespace {

constexpr const char* kReinstallPackage = "sudo apt install --reinstall qf-native-host";
// Windows's error for a file or folder this user may not open.
constexpr int kWindowsAccessDenied = 5;
// The user's settings file as Linux and Windows name it, when no home is known.
constexpr const char* kUsualUserSettings[] = {"~/.config/qf-native-host/config", "%APPDATA%\\qf-native-host\\config"};

bool onWindows(HostSystem system) { return system == HostSystem::windows; }

const char* idOption(BrowserFamily family) {
  return family == BrowserFamily::chromium ? "--chrome-extension" : "--firefox-extension";
}

std::string idOptions(BrowserFamily family, const std::vector<std::string>& ids, HostSystem system) {
  if (ids.empty()) return std::string(" ") + idOption(family) + " ID";
  std::string text;
  for (const auto& id : ids) text += std::string(" ") + idOption(family) + " " + commandQuoted(id, system);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether `path` is in `folder` or below it, as Windows compares paths:
// without regard to case.
bool inFolder(std::string_view path, std::string_view folder) {
  std::string prefix = lowered(folder);
  if (prefix.empty()) return false;
  if (prefix.back() != '\\') prefix += '\\';
  return lowered(path).rfind(prefix, 0) == 0;
}

std::string posixSettingsFileFix(const std::string& path, const TrustFault& fault, bool owned) {
  using Kind = TrustFault::Kind;
  const std::string sudo = owned ? "" : "sudo ";
  const std::string quoted = shellQuoted(fault.path);
  switch (fault.kind) {
    case Kind::otherOwner: return "sudo chown -h \"$(id -un)\" " + quoted;
    case Kind::everyoneWrite: return sudo + "chmod o-w " + quoted;
    case Kind::groupWrite: return sudo + "chmod g-w " + quoted;
    case Kind::aclWrite: return sudo + "setfacl -b " + quoted;
    case Kind::unreadable:
      if (fault.error != EACCES) break;
      // A folder on the way that this user cannot look into, or the file.
      if (fault.step == TrustFault::Step::folder) return (owned ? "chmod u+rx " : "sudo chmod a+rx ") + quoted;
      return sudo + "chmod u+r " + quoted;
    case Kind::none:
    case Kind::notRegular:
    case Kind::tooLarge:
    case Kind::secondName:
    case Kind::nameChanging: break;
  }
  return "keep the settings in a small regular file of yours at " + shellQuoted(path);
}

// icacls names an account by its SID after a star: no name to misread.
std::string windowsSettingsFileFix(const std::string& path, const TrustFault& fault, bool owned,
                                   const UserIdentity& self) {
  using Kind = TrustFault::Kind;
  constexpr HostSystem windows = HostSystem::windows;
  const std::string quoted = commandQuoted(fault.path, windows);
  const bool folder = fault.step == TrustFault::Step::folder;
  // The owner may change the access list; anyone else must be an administrator.
  const auto byOwner = [owned](const std::string& command) {
    return owned ? command : asAdministrator(command, windows);
  };
  switch (fault.kind) {
    case Kind::otherOwner: return asAdministrator("icacls " + quoted + " /setowner *" + self.text(), windows);
    case Kind::everyoneWrite:
    case Kind::aclWrite:
      // An access list that cannot be told apart entry by entry goes back to
      // what the folder above hands down.
      if (fault.who.text().empty()) return byOwner("icacls " + quoted + " /reset");
      // Its entries inherited from above become its own, then the one at
      // fault may read and no more.
      return byOwner("icacls " + quoted + " /inheritance:d && icacls " + quoted + " /grant:r *" + fault.who.text() +
                     (folder ? ":(OI)(CI)(RX)" : ":(RX)"));
    case Kind::unreadable:
      if (fault.error != kWindowsAccessDenied) break;
      return byOwner("icacls " + quoted + " /grant *" + self.text() + (folder ? ":(RX)" : ":(R)"));
    case Kind::none:
    case Kind::notRegular:
    case Kind::tooLarge:
    case Kind::groupWrite:
    case Kind::secondName:
    case Kind::nameChanging: break;
  }
  return "keep the settings in a small regular file of yours at " + commandQuoted(path, windows);
}

}  // namespace

std::string shellQuoted(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_./@:+,=-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string commandQuoted(std::string_view word, HostSystem system) {
  if (!onWindows(system)) return shellQuoted(word);
  // What the Command Prompt or a program's argument splitting takes apart.
  if (!word.empty() && word.find_first_of(" \t\"&|<>^()%!,;=") == std::string_view::npos) return std::string(word);
  // Backslashes before the closing quote are doubled, or the quote would be
  // read as a letter; Windows paths hold no quotes.
  std::string quoted = "\"" + std::string(word);
  const std::size_t trailing = quoted.size() - 1 - quoted.find_last_not_of('\\');
  return quoted + std::string(trailing, '\\') + "\"";
}

std::string asAdministrator(const std::string& command, HostSystem system) {
  return onWindows(system) ? "in a Command Prompt run as administrator: " + command : "sudo " + command;
}

CheckFixes::CheckFixes(std::string checker, HostSystem system, std::optional<MsiInstall> msi)
    : host_(checker == kPackageBinary || checker.empty() ? (onWindows(system) ? "qf-native-host.exe" : "qf-native-host")
                                                         : commandQuoted(checker, system)),
      system_(system),
      package_(!onWindows(system) && checker == kPackageBinary),
      msi_(onWindows(system) ? std::move(msi) : std::nullopt) {}

std::string CheckFixes::install(std::string_view options, BrowserFamily family,
                                const std::vector<std::string>& ids) const {
  return host_ + " --install" + std::string(options) + idOptions(family, ids, system_);
}

std::string CheckFixes::reinstall(const ManifestLocation& location, const std::string& named,
                                  const std::vector<std::string>& ids) const {
  const std::string& browser = location.browsers.front();
  if (msi_ && (inFolder(named, msi_->folder) || inFolder(location.file, msi_->folder))) {
    return "msiexec /fa " + msi_->productCode;
  }
  switch (location.scope) {
    case ManifestScope::system:
      if (package_ || (!onWindows(system_) && named == kPackageBinary)) return kReinstallPackage;
      return systemInstall(browser, location.family, ids);
    case ManifestScope::flatpak: return install(" --flatpak " + shellQuoted(location.flatpakId), location.family, ids);
    case ManifestScope::user: break;
  }
  return install(" --browser " + browser, location.family, ids);
}

std::string CheckFixes::firstInstall() const {
  if (msi_) return "msiexec /fa " + msi_->productCode;
  return package_ ? kReinstallPackage : host_ + " --install --chrome-extension ID --firefox-extension ID";
}

std::string CheckFixes::flatpakInstall(std::string_view appId, BrowserFamily family) const {
  return install(" --flatpak " + shellQuoted(appId), family, {});
}

std::string CheckFixes::systemInstall(std::string_view browser, BrowserFamily family,
                                      const std::vector<std::string>& ids) const {
  if (package_) return kReinstallPackage;
  return asAdministrator(install(" --system --browser " + std::string(browser), family, ids), system_);
}

std::string CheckFixes::lookInto(const std::string& folder, std::uint32_t owner, std::uint32_t user) {
  return (owner == user ? "chmod u+rx " : "sudo chmod a+rx ") + shellQuoted(folder);
}

std::string settingsFileFix(const std::string& path, const TrustFault& fault, bool owned, const UserIdentity& self,
                            HostSystem system) {
  return onWindows(system) ? windowsSettingsFileFix(path, fault, owned, self)
                           : posixSettingsFileFix(path, fault, owned);
}

std::string settingLineFix(const std::string& file, std::size_t line, const std::string& assignment,
                           HostSystem system) {
  // Windows has no sed: its editor, and the line to make.
  if (onWindows(system)) {
    return "notepad " + commandQuoted(file, system) + ", and make line " + std::to_string(line) + " " + assignment;
  }
  std::string replacement;
  for (char c : assignment) {
    if (c == '|' || c == '&' || c == '\\') replacement += '\\';
    replacement += c;
  }
  return "sed -i " + shellQuoted(std::to_string(line) + "s|.*|" + replacement + "|") + " " + shellQuoted(file);
}

std::string addSettingFix(const std::string& file, const std::string& line, HostSystem system) {
  const std::string target = file.empty() ? kUsualUserSettings[onWindows(system) ? 1 : 0] : file;
  if (!onWindows(system)) return "echo " + shellQuoted(line) + " >> " + (file.empty() ? target : shellQuoted(target));
  // The redirection first, so that no digit at the line's end is read as a
  // handle's number; what the Command Prompt would act on is escaped.
  std::string text;
  for (char c : line) {
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '^') text += '^';
    text += c;
  }
  return ">>" + (file.empty() ? "\"" + target + "\"" : commandQuoted(target, system)) + " echo " + text;
}

std::string environmentFix(std::string_view name, const std::string& value, HostSystem system) {
  const std::string variable(name);
  if (!onWindows(system)) return "export " + variable + "=" + value + " (or unset " + variable + ")";
  // A browser started afterwards gets the user's variables as setx leaves them.
  return "setx " + variable + " " + commandQuoted(value, system) + ", then start the browser again (or remove " +
         variable + " from your environment variables)";
}

std::string withFix(const std::string& problem, const std::string& fix) {
  return problem + std::string(kFixMark) + fix;
}

}  // namespace qf
