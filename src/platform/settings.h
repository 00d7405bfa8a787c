#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_environment.h"
#include "platform/settings_file.h"

namespace qf {

// The process's settings: each looked up by name in the environment first,
// then in each configuration file in turn; the first that has it gives it.
// An ignored or absent file gives nothing. What a setting means, and its
// default, is its reader's business. Immutable once made; safe from any thread.
class Settings {
 public:
  // Where a value was found.
  struct Found {
    std::string value;
    std::optional<std::size_t> file;  // its index in files(); nothing for the environment
  };

  // The environment alone, or with files in the order they are consulted.
  // Implicit: an environment is a whole set of settings by itself.
  Settings(ProcessEnvironment environment, std::vector<SettingsFile> files = {})
      : environment_(std::move(environment)), files_(std::move(files)) {}

  // Reads the files at `paths` (absolute; missing ones are absent).
  static Settings load(ProcessEnvironment environment, const std::vector<std::string>& paths);

  std::optional<Found> find(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;

  const std::vector<SettingsFile>& files() const { return files_; }

 private:
  ProcessEnvironment environment_;
  std::vector<SettingsFile> files_;
};

}  // namespace qf
