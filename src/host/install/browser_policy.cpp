#include "host/install/browser_policy.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "host/install/install_files.h"
#include "platform/json.h"

namespace qf {

std::optional<std::string> userManifestsForbiddenBy(const BrowserRow& browser, const MachinePaths& paths) {
  if (browser.policyFolder.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(paths.system(browser.policyFolder), ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const auto text = readWholeFile(file);
    const auto policy = text ? readJson(*text) : std::nullopt;
    if (!policy || !policy->isStringKeyedDictionary()) continue;
    const auto setting = policy->find("NativeMessagingUserLevelHosts");
    if (setting && setting->asBool() == false) return file;
  }
  return std::nullopt;
}

}  // namespace qf
