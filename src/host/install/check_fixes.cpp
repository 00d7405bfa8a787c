#include "host/install/check_fixes.h"

namespace qf {

namespace {

constexpr const char* kReinstallPackage = "sudo apt install --reinstall qf-native-host";

const char* idOption(BrowserFamily family) {
  return family == BrowserFamily::chromium ? "--chrome-extension" : "--firefox-extension";
}

std::string idOptions(BrowserFamily family, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string(" ") + idOption(family) + " ID";
  std::string text;
  for (const auto& id : ids) text += std::string(" ") + idOption(family) + " " + shellQuoted(id);
  return text;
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

CheckFixes::CheckFixes(std::string checker)
    : host_(checker == kPackageBinary || checker.empty() ? "qf-native-host" : shellQuoted(checker)),
      package_(checker == kPackageBinary) {}

std::string CheckFixes::reinstall(const ManifestLocation& location, const std::string& named,
                                  const std::vector<std::string>& ids) const {
  const std::string& browser = location.browsers.front();
  switch (location.scope) {
    case ManifestScope::system:
      if (package_ || named == kPackageBinary) return kReinstallPackage;
      return systemInstall(browser, location.family, ids);
    case ManifestScope::flatpak:
      return host_ + " --install --flatpak " + shellQuoted(location.flatpakId) + idOptions(location.family, ids);
    case ManifestScope::user: break;
  }
  return host_ + " --install --browser " + browser + idOptions(location.family, ids);
}

std::string CheckFixes::firstInstall() const {
  return package_ ? kReinstallPackage : host_ + " --install --chrome-extension ID --firefox-extension ID";
}

std::string CheckFixes::flatpakInstall(std::string_view appId, BrowserFamily family) const {
  return host_ + " --install --flatpak " + shellQuoted(appId) + idOptions(family, {});
}

std::string CheckFixes::systemInstall(std::string_view browser, BrowserFamily family,
                                      const std::vector<std::string>& ids) const {
  if (package_) return kReinstallPackage;
  return "sudo " + host_ + " --install --system --browser " + std::string(browser) + idOptions(family, ids);
}

std::string CheckFixes::lookInto(const std::string& folder, std::uint32_t owner, std::uint32_t user) {
  return (owner == user ? "chmod u+rx " : "sudo chmod a+rx ") + shellQuoted(folder);
}

std::string withFix(const std::string& problem, const std::string& fix) {
  return problem + std::string(kFixMark) + fix;
}

}  // namespace qf
