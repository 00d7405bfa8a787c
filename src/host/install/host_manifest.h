#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The name extensions use for the host, and so the manifest's file name.
inline constexpr const char* kHostName = "com.qf.native_host";
// What every manifest says the host is.
inline constexpr const char* kHostDescription = "qf native host: relays extension messages to the qf companion server";

// The Chromium family (Chromium, Chrome, Brave, Edge, Vivaldi) reads one form
// of host manifest (allowed_origins); Firefox and its forks another
// (allowed_extensions).
enum class BrowserFamily { chromium, firefox };

// What the check found in one manifest.
struct ManifestFindings {
  std::vector<std::string> problems;  // empty when the browser would take it and can start its binary
  std::string path;                   // the binary it names, when it names one
  std::vector<std::string> allowed;   // the well-formed extension (or add-on) ids it lets in
};

// Holds a manifest's text to the rules its browsers apply, plus the binary's
// existence: name, description, type "stdio", an absolute path to an
// executable file, and a non-empty list of well-formed extension ids. Reads
// the binary's file status; safe from any thread.
ManifestFindings examineManifest(std::string_view text, BrowserFamily family);

// The manifest install writes: `binary` and the ids are taken as they are
// (callers check them first); JSON's escaping is the JSON writer's. One key a
// line, so that a person can read and edit it. Nothing when a text is not
// valid UTF-8.
std::optional<std::string> hostManifestText(BrowserFamily family, const std::string& binary,
                                            const std::vector<std::string>& ids);
// The key that lists the allowed extensions, and the entry for one id.
const char* allowedKey(BrowserFamily family);
std::string allowedEntry(BrowserFamily family, const std::string& id);

// Chromium's extension ids: 32 letters a-p.
bool isChromiumExtensionId(std::string_view id);
// Firefox's add-on ids, letter case ignored: a GUID in braces, or letters,
// digits and "-._" on both sides of one "@", at least one of them after it.
bool isFirefoxAddonId(std::string_view id);

}  // namespace qf
