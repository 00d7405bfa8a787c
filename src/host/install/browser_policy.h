#pragma once

#include <optional>
#include <string>

#include "host/install/browser_table.h"
#include "host/install/machine_paths.h"

namespace qf {

// A managed machine's policy may keep a Chromium-family browser from reading
// the user's manifests at all (NativeMessagingUserLevelHosts false): then only
// the system's ones count, whatever the user installed. On Linux the browser
// reads every *.json file of its managed policy folder
// (BrowserRow::policyFolder); on Windows the value NativeMessagingUserLevelHosts
// (a DWORD, 0 for false) of its policy key (BrowserRow::windowsPolicyKey) in
// HKLM, which the machine's administrators set, or where HKLM has none, in
// HKCU: then HKCU's registrations count for nothing and HKLM's are read.

// Where the policy that forbids the browser user manifests is (a policy
// file; on Windows its key, "HKLM\Software\Policies\..."); nothing when none
// does (or the browser has no policies). Reads files or the registry only.
std::optional<std::string> userManifestsForbiddenBy(const BrowserRow& browser, const MachinePaths& paths);

}  // namespace qf
