#pragma once

#include <string_view>

#include "platform/host_system.h"

namespace qf {

// The names of the host's settings. Readers look them up by these names.
inline constexpr const char* kHostVariable = "QF_EXT_HOST";
inline constexpr const char* kPortVariable = "QF_EXT_PORT";
inline constexpr const char* kServerUserVariable = "QF_EXT_SERVER_USER";
inline constexpr const char* kLogVariable = "QF_EXT_LOG";
inline constexpr const char* kWindowVariable = "QF_EXT_WINDOW";

// One setting of the host, as a person reads about it.
struct HostSetting {
  std::string_view name;
  std::string_view meaning;       // what it is for
  std::string_view reading;       // which values it takes, and what an unreadable one means
  std::string_view defaultValue;  // what it is when nothing sets it
  // What Windows says otherwise (its system account, its names of users);
  // empty where it says the same.
  std::string_view windowsMeaning = {};
  std::string_view windowsReading = {};
};

// A setting's meaning and reading in the words of `system`.
constexpr std::string_view meaningOn(const HostSetting& setting, HostSystem system) {
  return system == HostSystem::windows && !setting.windowsMeaning.empty() ? setting.windowsMeaning : setting.meaning;
}
constexpr std::string_view readingOn(const HostSetting& setting, HostSystem system) {
  return system == HostSystem::windows && !setting.windowsReading.empty() ? setting.windowsReading : setting.reading;
}

// Every setting the host reads, in the order `--check` shows them: the one
// list that `--check` prints from (and `--help` may), and that the README's
// table is checked against (in Linux's words). Each setting comes from the environment, else the user's
// file, else the system's (process_settings.h), else its default. Each is
// read by one reader, which must agree with its row (a test holds them
// together): the first three by the relay (relay/relay_config.h), the log by
// log_destination.h, the window by window_setting.h. A new setting is one
// more row here and a reader.
inline constexpr HostSetting kHostSettings[] = {
    {kHostVariable, "the companion's host name or address", "used as given", "127.0.0.1"},
    {kPortVariable, "the companion's port", "in decimal; an unreadable value means 8078", "8078"},
    {kServerUserVariable,
     "the user the companion runs as when that is neither the host's own user nor root (a service account)",
     "a user name, or a uid in digits; a name that is no user adds nobody", "none",
     "the account the companion runs as when that is neither the host's own nor SYSTEM (a service account)",
     "an account name (DOMAIN\\name, or name) or a SID (S-1-5-...); a name that is no account adds nobody"},
    {kLogVariable, "a line per message, for when messages fail and the reason is not enough",
     "the absolute path of a file, or stderr", "off"},
    {kWindowVariable, "how many messages may be in flight at once", "1 to 64, in decimal digits; anything else means 1",
     "1"},
};

}  // namespace qf
