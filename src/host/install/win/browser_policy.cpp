// A managed policy on Windows, in the registry: HKLM's value, where it has
// one, rules over HKCU's, as the machine's policies rule over the user's.
#include "host/install/browser_policy.h"

#include "host/install/win/registry.h"

namespace qf {

std::optional<std::string> userManifestsForbiddenBy(const BrowserRow& browser, const MachinePaths&) {
  if (browser.windowsPolicyKey.empty()) return std::nullopt;
  const std::string key(browser.windowsPolicyKey);
  for (const win::Hive hive : {win::Hive::machine, win::Hive::user}) {
    const auto allowed = win::numberValue(hive, key, "NativeMessagingUserLevelHosts");
    if (!allowed) continue;
    if (*allowed != 0) return std::nullopt;
    return std::string(win::hiveName(hive)) + "\\" + key;
  }
  return std::nullopt;
}

}  // namespace qf
