#include "host/install/install_options.h"

#include <algorithm>

#include "host/install/help_text.h"
#include "host/install/host_manifest.h"

namespace qf {

namespace {

template <class T>
void addOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The table's browsers, or those that read hosts on Windows.
std::string browserNames(HostSystem system = HostSystem::posix) {
  std::string names;
  for (const auto& row : browserTable()) {
    if (system == HostSystem::windows && row.windowsKey.empty()) continue;
    names += (names.empty() ? "" : ", ") + std::string(row.name);
  }
  return names;
}

std::string flatpakIds() {
  std::string ids;
  for (const auto& row : browserTable()) {
    if (!row.flatpakId.empty()) ids += (ids.empty() ? "" : ", ") + std::string(row.flatpakId);
  }
  return ids;
}

// Printable ids only, so that an error message shows them as they are.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

constexpr InstallOption kOptions[] = {
    {"--chrome-extension", "ID",
     "an extension allowed to use the host in the Chromium family (Chromium, Chrome, Brave, Edge, Vivaldi): 32 "
     "letters a-p (repeatable)",
     true,
     "an extension allowed to use the host in the Chromium family (Chrome, Chromium, Edge): 32 letters a-p "
     "(repeatable)"},
    {"--firefox-extension", "ID",
     "an add-on allowed to use the host in Firefox and LibreWolf: name@domain, @name or {GUID} (repeatable)", true,
     "an add-on allowed to use the host in Firefox: name@domain, @name or {GUID} (repeatable)"},
    {"--browser", "NAME",
     "@browsers, or all (repeatable); default: every browser found (its command on PATH, or its folder)", true,
     "@browsers, or all (repeatable); default: each browser of a family an extension id is given for"},
    {"--flatpak", "APP-ID",
     "a browser installed as a Flatpak (repeatable): @flatpaks; the manifest goes inside the app's folder with a "
     "wrapper that starts the host outside the sandbox (flatpak-spawn --host), which the app must be allowed: see "
     "what install prints",
     false},
    {"--prefix", "DIR",
     "the binary goes in DIR/bin and a manual page in DIR/share/man/man1 (default ~/.local; /usr/local with "
     "--system)",
     false},
    {"--bindir", "DIR", "the binary goes in DIR itself (and no manual page, unless --prefix says where)", false},
    {"--system", "", "for every user, in the browsers' system folders; needs root", true,
     "for every user, in %ProgramData%\\qf-native-host and HKLM; from a Command Prompt run as administrator"},
    {"--destdir", "DIR",
     "write everything below DIR, as a package build does; the paths written into manifests stay those without "
     "DIR, and nothing is recorded for --uninstall",
     false},
    {"--man-page", "FILE",
     "install FILE as the manual page, PREFIX/share/man/man1/qf-native-host.1, as well (scripts/install-host "
     "does); not with --bindir alone",
     false},
    {"--help", "", "this help (also -h)"},
};

const InstallOption* findOption(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const InstallOption& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// An option's help on `system` with the table's lists put in.
std::string optionText(const InstallOption& option, HostSystem system) {
  std::string text(system == HostSystem::windows && !option.windowsHelp.empty() ? option.windowsHelp : option.help);
  for (const auto& [mark, list] : {std::pair<std::string, std::string>{"@browsers", browserNames(system)},
                                   std::pair<std::string, std::string>{"@flatpaks", flatpakIds()}}) {
    if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), list);
  }
  return text;
}

}  // namespace

std::optional<InstallRequest> parseInstallOptions(std::span<const std::string_view> args, bool uninstall,
                                                  std::string& error) {
  InstallRequest request;
  request.uninstall = uninstall;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> value;
    if (const auto eq = option.find('='); option.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
    }
    const InstallOption* known = findOption(option);
    if (known == nullptr) {
      error = "unknown argument: " + shown(option) + " (see --install --help)";
      return std::nullopt;
    }
    option = known->name;
    const bool takesValue = !known->value.empty();
    if (takesValue && !value) {
      if (i + 1 == args.size()) {
        error = std::string(option) + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    } else if (!takesValue && value) {
      error = std::string(option) + " takes no value";
      return std::nullopt;
    }

    if (option == "--chrome-extension") {
      if (!isChromiumExtensionId(*value)) {
        error = "not a Chromium extension id (32 letters a-p): '" + shown(*value) + "'";
        return std::nullopt;
      }
      addOnce(request.chromeIds, std::string(*value));
    } else if (option == "--firefox-extension") {
      if (!isFirefoxAddonId(*value)) {
        error = "not a Firefox add-on id (name@domain, @name or {GUID}): '" + shown(*value) + "'";
        return std::nullopt;
      }
      addOnce(request.firefoxIds, std::string(*value));
    } else if (option == "--browser") {
      if (*value == "all") {
        request.allBrowsers = true;
      } else if (const BrowserRow* row = findBrowser(*value)) {
        addOnce(request.browsers, row);
      } else {
        error = "unknown browser '" + shown(*value) + "' (" + browserNames() + ", or all)";
        return std::nullopt;
      }
    } else if (option == "--flatpak") {
      const BrowserRow* row = findFlatpakBrowser(*value);
      if (row == nullptr) {
        error = "no browser of this program's list is the Flatpak app '" + shown(*value) + "' (" + flatpakIds() + ")";
        return std::nullopt;
      }
      addOnce(request.flatpaks, row);
    } else if (option == "--prefix") {
      request.prefix = *value;
    } else if (option == "--bindir") {
      request.bindir = *value;
    } else if (option == "--destdir") {
      request.destdir = *value;
    } else if (option == "--system") {
      request.system = true;
    } else if (option == "--man-page") {
      request.manPage = *value;
    } else if (option == "--help") {
      request.help = true;
    }
    if (takesValue && value->empty()) {
      error = std::string(option) + " needs a value";
      return std::nullopt;
    }
  }
  if (request.system && !request.flatpaks.empty()) {
    error = "--flatpak installs for one user: it does not go with --system";
    return std::nullopt;
  }
  if (request.allBrowsers && !request.browsers.empty()) {
    error = "--browser all names every browser already";
    return std::nullopt;
  }
  return request;
}

std::span<const InstallOption> installOptions() { return kOptions; }

std::string installOptionsHelp(HostSystem system) {
  std::string text;
  for (const InstallOption& o : kOptions) {
    if (system == HostSystem::windows && !o.onWindows) continue;
    text += helpEntry(std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)), optionText(o, system));
  }
  return text;
}

std::string installPlacesHelp(HostSystem system) {
  if (system != HostSystem::windows) return "";
  std::string text = helpParagraph(
      "--install copies this program into %LOCALAPPDATA%\\qf-native-host (%ProgramData%\\qf-native-host with "
      "--system), writes the manifests " +
      std::string(kHostName) + ".chromium.json and " + kHostName +
      ".firefox.json there, and sets the default value of each browser's key to its manifest's path, in HKCU (HKLM "
      "with --system):");
  for (const WindowsRegistration& registration : windowsRegistrations()) {
    std::string browsers;
    for (const BrowserRow* row : registration.browsers) {
      browsers += (browsers.empty() ? "" : ", ") + std::string(row->name);
    }
    text += helpEntry(std::string(registration.key) + "\\" + kHostName, browsers);
  }
  return text;
}

std::string installHelp(std::string_view program, HostSystem system) {
  const std::string p(program);
  const std::string usage = "Usage: " + p + " --install [options]\n" + "       " + p + " --uninstall [options]\n\n";
  if (system == HostSystem::windows) {
    return usage + installPlacesHelp(system) + "\n" +
           helpParagraph(
               "It does so for each browser named, or else for each browser of a family an extension id is given "
               "for. --uninstall deletes the keys, then the manifests and the program once no browser is left "
               "registered (Windows keeps a running program's file: delete it once it has ended); the settings and "
               "the log stay.") +
           "\n" + installOptionsHelp(system);
  }
  return usage + "--install copies this program into PREFIX/bin and writes the host manifest " + kHostName +
         ".json\n"
         "for each browser named, or else for each browser found for which extension ids were given.\n"
         "--uninstall removes the manifests that name PREFIX/bin/qf-native-host (for the browsers or\n"
         "Flatpak apps named, or all), then the binary and its manual page once nothing names it, and\n"
         "the folders install made that are left empty; it says what it leaves (the settings, the log).\n"
         "\n" +
         installOptionsHelp(system);
}

}  // namespace qf
