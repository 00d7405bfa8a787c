#include "host/install/host_manifest.h"

#include <optional>

#include "platform/executable_path.h"
#include "platform/json.h"
#include "platform/path_text.h"
#include "platform/value.h"

namespace qf {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAddonIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isBracedGuid(std::string_view id) {
  // {8-4-4-4-12 hex digits}
  static constexpr std::string_view shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (shape[i] == 'x' ? !isHexDigit(id[i]) : id[i] != shape[i]) return false;
  }
  return true;
}

// chrome-extension://ID/ exactly: Chromium takes no patterns here.
bool isChromiumOrigin(std::string_view origin) {
  static constexpr std::string_view scheme = "chrome-extension://";
  return origin.size() == scheme.size() + 33 && origin.substr(0, scheme.size()) == scheme &&
         isChromiumExtensionId(origin.substr(scheme.size(), 32)) && origin.back() == '/';
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The string under `key`, or a problem saying why there is none.
std::optional<std::string> stringField(const Value& manifest, const char* key, std::vector<std::string>& problems) {
  const auto field = manifest.find(key);
  if (!field) {
    problems.push_back(quoted(key) + " is missing");
    return std::nullopt;
  }
  const auto text = field->asString();
  if (!text) {
    problems.push_back(quoted(key) + " is not a string");
    return std::nullopt;
  }
  return std::string(*text);
}

void examinePath(const std::string& path, std::vector<std::string>& problems) {
  if (!isAbsolutePath(path)) {
    problems.push_back("\"path\" " + quoted(path) + " is not absolute");
    return;
  }
  switch (programFileAt(path)) {
    case ProgramFile::missing: problems.push_back("the binary " + path + " does not exist"); break;
    case ProgramFile::notRegular: problems.push_back("the binary " + path + " is not a file"); break;
    case ProgramFile::notExecutable: problems.push_back("the binary " + path + " is not executable"); break;
    case ProgramFile::program: break;
  }
}

}  // namespace

bool isChromiumExtensionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isFirefoxAddonId(std::string_view id) {
  if (isBracedGuid(id)) return true;
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != at && !isAddonIdChar(id[i])) return false;  // a second "@" fails here too
  }
  return true;
}

const char* allowedKey(BrowserFamily family) {
  return family == BrowserFamily::chromium ? "allowed_origins" : "allowed_extensions";
}

std::string allowedEntry(BrowserFamily family, const std::string& id) {
  return family == BrowserFamily::chromium ? "chrome-extension://" + id + "/" : id;
}

std::optional<std::string> hostManifestText(BrowserFamily family, const std::string& binary,
                                            const std::vector<std::string>& ids) {
  std::string text = "{\n";
  auto field = [&](const char* key, const Value& value, bool last) {
    const auto json = writeJson(value);
    if (!json) return false;
    text += std::string("  \"") + key + "\": " + *json + (last ? "\n" : ",\n");
    return true;
  };
  if (!field("name", Value::string(kHostName), false) ||
      !field("description", Value::string(kHostDescription), false) || !field("path", Value::string(binary), false) ||
      !field("type", Value::string("stdio"), false)) {
    return std::nullopt;
  }
  text += std::string("  \"") + allowedKey(family) + "\": [\n";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto json = writeJson(Value::string(allowedEntry(family, ids[i])));
    if (!json) return std::nullopt;
    text += "    " + *json + (i + 1 < ids.size() ? ",\n" : "\n");
  }
  text += "  ]\n}\n";
  return text;
}

ManifestFindings examineManifest(std::string_view text, BrowserFamily family) {
  ManifestFindings found;
  auto& problems = found.problems;
  const auto manifest = readJson(text);
  if (!manifest) {
    problems.push_back("not JSON");
    return found;
  }
  if (!manifest->isStringKeyedDictionary()) {
    problems.push_back("not a JSON object");
    return found;
  }

  if (const auto name = stringField(*manifest, "name", problems); name && *name != kHostName) {
    problems.push_back("\"name\" is " + quoted(*name) + ", not " + quoted(kHostName));
  }
  stringField(*manifest, "description", problems);
  if (const auto type = stringField(*manifest, "type", problems); type && *type != "stdio") {
    problems.push_back("\"type\" is " + quoted(*type) + ", not \"stdio\"");
  }
  if (const auto path = stringField(*manifest, "path", problems)) {
    found.path = *path;
    examinePath(*path, problems);
  }

  const bool chromium = family == BrowserFamily::chromium;
  const char* key = chromium ? "allowed_origins" : "allowed_extensions";
  const auto list = manifest->find(key);
  if (!list) {
    problems.push_back(quoted(key) + " is missing" +
                       (manifest->find(chromium ? "allowed_extensions" : "allowed_origins")
                            ? std::string(chromium ? " (it is a Firefox manifest)" : " (it is a Chromium manifest)")
                            : std::string()));
  } else if (list->kind() != Value::Kind::array) {
    problems.push_back(quoted(key) + " is not a list");
  } else if (list->size() == 0) {
    problems.push_back(quoted(key) + " is empty: no extension may use the host");
  } else {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto entry = list->item(i).asString();
      const bool good = entry && (chromium ? isChromiumOrigin(*entry) : isFirefoxAddonId(*entry));
      if (good) {
        // Chromium shows an extension by its id alone; that is what a user compares.
        found.allowed.emplace_back(chromium ? entry->substr(19, 32) : *entry);
      } else {
        problems.push_back(
            quoted(key) + " holds " + (entry ? quoted(*entry) : std::string("a non-string")) + ", not " +
            (chromium ? "chrome-extension://<32 letters a-p>/" : "an add-on id (name@domain, @name or {GUID})"));
      }
    }
  }
  return found;
}

}  // namespace qf
