#pragma once

#include <optional>
#include <string>

#include "host/install/browser_table.h"
#include "host/install/machine_paths.h"

namespace qf {

// A managed machine's policy may keep a Chromium-family browser from reading
// the user's manifests at all (NativeMessagingUserLevelHosts false): then only
// the system's folders count, whatever the user installed. The browser reads
// every *.json file of its managed policy folder (BrowserRow::policyFolder).

// The policy file that forbids the browser user manifests; nothing when none
// does (or the browser has no policy folder). Reads files only.
std::optional<std::string> userManifestsForbiddenBy(const BrowserRow& browser, const MachinePaths& paths);

}  // namespace qf
