#include "platform/settings.h"

namespace qf {

Settings Settings::load(ProcessEnvironment environment, const std::vector<std::string>& paths) {
  std::vector<SettingsFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) files.push_back(SettingsFile::read(path));
  return Settings(std::move(environment), std::move(files));
}

std::optional<Settings::Found> Settings::find(std::string_view name) const {
  if (auto value = environment_.value(name)) return Found{std::move(*value), std::nullopt};
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (auto value = files_[i].value(name)) return Found{std::move(*value), i};
  }
  return std::nullopt;
}

std::optional<std::string> Settings::value(std::string_view name) const {
  auto found = find(name);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

}  // namespace qf
