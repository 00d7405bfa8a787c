#include "platform/settings_file.h"

namespace qf {

namespace {

bool isName(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char ch : text) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> SettingsFile::value(std::string_view name) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

SettingsFile SettingsFile::read(const std::string& path) {
  TrustedRead got = readTrustedFile(path, kMaxSettingsFileBytes);
  if (got.status == TrustedRead::Status::read) return parse(path, got.text);
  SettingsFile file;
  file.path = path;
  file.status = got.status;
  file.ignoredBecause = std::move(got.reason);
  file.ignoredFault = std::move(got.fault);
  return file;
}

SettingsFile SettingsFile::parse(std::string path, std::string_view text) {
  SettingsFile file;
  file.path = std::move(path);
  file.status = TrustedRead::Status::read;
  const auto note = [&file](std::size_t line, const char* why) {
    if (file.notes.size() < kMaxNotes) {
      file.notes.push_back({line, why});
    } else {
      ++file.moreNotes;
    }
  };
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    if (line.find('\0') != std::string_view::npos) {
      note(number, "holds a NUL byte, which no setting can");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !isName(line.substr(0, eq))) {
      note(number, "not NAME=value");
      continue;
    }
    file.entries.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)), number});
  }
  return file;
}

}  // namespace qf
