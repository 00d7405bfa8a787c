#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trusted_file.h"

namespace qf {

// A configuration file: `NAME=value` lines with the names of environment
// variables, `#` comments and blank lines. A value is everything after the
// first `=` up to the end of its line (LF, or CR LF), taken as the
// environment would hold it: no quotes, escapes or trimming. Blanks before a
// name or a `#` are allowed. A line that sets nothing (no `=`, not a name
// before it, a NUL byte, which no environment value can hold) is noted and
// skipped; a name set twice takes its later value.
//
// Read only when trusted (trusted_file.h), and only up to
// kMaxSettingsFileBytes: anything else is ignored whole.
struct SettingsFile {
  struct Entry {
    std::string name;
    std::string value;
    std::size_t line;  // from 1
  };
  // A line that sets nothing.
  struct Note {
    std::size_t line;
    std::string why;  // "not NAME=value"
  };

  std::string path;
  TrustedRead::Status status = TrustedRead::Status::absent;
  std::string ignoredBecause;  // when ignored
  TrustFault ignoredFault;     // when ignored: the same, for a program
  std::vector<Entry> entries;  // in the file's order
  std::vector<Note> notes;     // lines that set nothing, the first kMaxNotes of them
  std::size_t moreNotes = 0;   // and how many more

  // The value the file gives `name` (its last line for it), or nothing.
  std::optional<std::string> value(std::string_view name) const;

  // Reads the file at the absolute `path`; a missing one is absent.
  static SettingsFile read(const std::string& path);
  // The settings in `text`, as if read from `path`.
  static SettingsFile parse(std::string path, std::string_view text);
};

inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;
// A file of garbage sets nothing; so many of its lines are enough to tell.
inline constexpr std::size_t kMaxNotes = 10;

}  // namespace qf
