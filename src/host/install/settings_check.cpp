#include "host/install/settings_check.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "host/install/check_fixes.h"
#include "host/install/check_table.h"
#include "host/install/server_probe.h"
#include "platform/descriptor.h"
#include "platform/host_settings.h"
#include "platform/host_system.h"
#include "platform/log_destination.h"
#include "platform/process_settings.h"
#include "platform/trusted_file.h"
#include "platform/user_identity.h"
#include "platform/window_setting.h"
#include "relay/port_text.h"
#include "relay/relay_config.h"

namespace qf {

namespace {

// A value as a person can read it on one line: quoted, with bytes that are
// not printable ASCII escaped, and cut short when long.
std::string shown(const std::string& value) {
  constexpr std::size_t kShownBytes = 60;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (std::size_t i = 0; i < value.size() && i < kShownBytes; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    }
  }
  text += '"';
  if (value.size() > kShownBytes) text += "... (" + std::to_string(value.size()) + " bytes)";
  return text;
}

// What the host makes of one setting's value (nothing: not set). `problem`
// is set when the value asks for something that cannot be had; `note` when
// what it gives depends on how the browser starts the host.
using InEffect = std::string (*)(const std::optional<std::string>& value, std::string& problem, std::string& note);

std::string hostInEffect(const std::optional<std::string>& value, std::string&, std::string&) {
  return value ? shown(*value) : kDefaultHost;
}

std::string portInEffect(const std::optional<std::string>& value, std::string& problem, std::string&) {
  if (!value) return std::to_string(kDefaultPort);
  if (const auto port = parsePortText(*value)) return std::to_string(*port);
  problem = std::string(kPortVariable) + " is no port (0 to 65535, in decimal digits): the host uses " +
            std::to_string(kDefaultPort) + " instead";
  return std::to_string(kDefaultPort) + ", since the value is no port";
}

std::string serverUserInEffect(const std::optional<std::string>& value, std::string&, std::string&) {
  if (!value) return std::string("none: only yours and ") + systemAccountWord(kHostSystem) + "'s servers are used";
  // A SID alone says little to a person: its account's name beside it.
  if (const auto user = userNamed(*value))
    return kHostSystem == HostSystem::windows ? describeUser(*user) : user->shown();
  return "none, since the value names no user";
}

std::string logInEffect(const std::optional<std::string>& value, std::string& problem, std::string& note) {
  // The host's stderr is the browser's to give, not this terminal's.
  if (value && *value == kLogToStderr) {
    note = std::string("off whenever ") + kStderrIsStdout;
    return "to stderr";
  }
  const int fd = openLogDestination(value, problem);
  if (!problem.empty()) return "CANNOT OPEN";
  if (fd < 0) return "off";
  closeDescriptor(fd);
  return "to " + *value;
}

std::string windowInEffect(const std::optional<std::string>& value, std::string& problem, std::string&) {
  const std::size_t window = windowFromSetting(value);
  std::string text = window == 1 ? "1: one message at a time" : std::to_string(window) + " messages at a time";
  if (value && !parseWindowText(*value)) {
    text += ", since the value is no window (1 to " + std::to_string(kMaxWindow) + ")";
    problem = std::string(kWindowVariable) + " is no window (1 to " + std::to_string(kMaxWindow) +
              ", in decimal digits): the host serves one message at a time instead";
  }
  return text;
}

// What the host makes of each setting of the table (platform/host_settings.h).
// A setting with no entry here is shown as its value, or its default.
struct InEffectOf {
  const char* name;
  InEffect inEffect;
};
constexpr InEffectOf kInEffect[] = {
    {kHostVariable, hostInEffect}, {kPortVariable, portInEffect},     {kServerUserVariable, serverUserInEffect},
    {kLogVariable, logInEffect},   {kWindowVariable, windowInEffect},
};

std::string inEffect(const HostSetting& setting, const std::optional<std::string>& value, std::string& problem,
                     std::string& note) {
  for (const InEffectOf& known : kInEffect) {
    if (setting.name == known.name) return known.inEffect(value, problem, note);
  }
  return value ? shown(*value) : std::string(setting.defaultValue);
}

// What a setting whose value is a problem is better set to, in a fix.
std::string betterValue(std::string_view name, const Settings& settings) {
  if (name == kPortVariable) return "PORT";
  if (name == kWindowVariable) return "8";
  if (name == kLogVariable) {
    // A file of the user's own in a folder of the user's that is there: the
    // home folder on Linux, the application data one on Windows.
    const bool windows = kHostSystem == HostSystem::windows;
    const auto config = settings.files().empty() ? std::string() : settings.files().front().path;
    const std::string tail = windows ? std::string("\\") + kSettingsFolderName + "\\config"
                                     : std::string("/.config/") + kSettingsFolderName + "/config";
    if (config.size() > tail.size() && config.compare(config.size() - tail.size(), tail.size(), tail) == 0) {
      return config.substr(0, config.size() - tail.size()) + (windows ? "\\" : "/") + "qf-native-host.log";
    }
    return windows ? "%APPDATA%\\qf-native-host.log" : "$HOME/qf-native-host.log";
  }
  return "VALUE";
}

// The command that sets `name` to `value` where its value came from: the
// environment, or its line in a file.
std::string setTo(std::string_view name, const std::string& value, const Settings::Found& found,
                  const Settings& settings) {
  if (!found.file) return environmentFix(name, value);
  const SettingsFile& file = settings.files()[*found.file];
  std::size_t line = 0;
  for (const auto& entry : file.entries) {
    if (entry.name == name) line = entry.line;  // the last line for it is the one read
  }
  return settingLineFix(file.path, line, std::string(name) + "=" + value);
}

// The command that makes the ignored settings file at `path` one the host
// reads, from what was wrong with it or with a step on its way.
std::string trustFix(const std::string& path, const TrustFault& fault) {
  return settingsFileFix(path, fault, ownedByThisUser(fault.path), currentUser());
}

bool isKnown(const std::string& name) {
  return std::any_of(std::begin(kHostSettings), std::end(kHostSettings),
                     [&name](const HostSetting& s) { return name == s.name; });
}

}  // namespace

std::size_t checkSettings(const Settings& settings, std::string& out) {
  std::vector<CheckRow> rows;
  std::size_t problems = 0;

  for (const SettingsFile& file : settings.files()) {
    // The system's file is the last one consulted.
    CheckRow row{&file == &settings.files().back() ? "system file" : "user file", file.path, "-", "", {}, {}};
    switch (file.status) {
      case TrustedRead::Status::absent: row.state = "not there"; break;
      case TrustedRead::Status::ignored:
        row.state = "IGNORED";
        row.problems.push_back(withFix(file.ignoredBecause, trustFix(file.path, file.ignoredFault)));
        ++problems;
        break;
      case TrustedRead::Status::read: row.state = "read"; break;
    }
    std::vector<SettingsFile::Note> notes = file.notes;
    for (const auto& entry : file.entries) {
      if (!isKnown(entry.name)) notes.push_back({entry.line, entry.name + " is no setting of this host"});
    }
    std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    for (const auto& n : notes) row.problems.push_back("line " + std::to_string(n.line) + ": " + n.why + "; skipped");
    if (file.moreNotes > 0) {
      row.problems.push_back("and " + std::to_string(file.moreNotes) + " more lines that set nothing");
    }
    rows.push_back(std::move(row));
  }

  for (const HostSetting& setting : kHostSettings) {
    const std::optional<Settings::Found> found = settings.find(setting.name);
    CheckRow row{std::string(setting.name), "default", "-", "", {}, {}};
    if (found) {
      row.where = found->file ? settings.files()[*found->file].path : "environment";
      row.what = shown(found->value);
    }
    std::string problem, note;
    row.state = inEffect(setting, found ? std::optional<std::string>(found->value) : std::nullopt, problem, note);
    if (!problem.empty()) {
      row.problems.push_back(
          found ? withFix(problem, setTo(setting.name, betterValue(setting.name, settings), *found, settings))
                : problem);
      ++problems;
    }
    if (!note.empty()) row.problems.push_back(note);
    rows.push_back(std::move(row));
  }

  out += "settings (the environment is this terminal's: a browser's may differ)\n";
  appendCheckTable({"setting", "from", "value", "in effect"}, rows, out);
  out += problems == 0
             ? "The settings are in order.\n"
             : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " with the settings.\n";
  return problems;
}

}  // namespace qf
