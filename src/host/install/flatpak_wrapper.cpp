#include "host/install/flatpak_wrapper.h"

namespace qf {

namespace {

constexpr std::string_view kSpawnLine = "exec flatpak-spawn --host --watch-bus ";
constexpr std::string_view kArguments = " \"$@\"";

// One word for sh: single quotes, and a quote within as '\''.
std::string shellWord(std::string_view text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace

std::string flatpakWrapperFile(const std::string& appFolder) {
  return appFolder + "/data/qf-native-host/qf-native-host-flatpak";
}

std::string flatpakWrapperText(const std::string& hostBinary, std::string_view appId) {
  return "#!/bin/sh\n"
         "# Written by qf-native-host --install --flatpak " +
         std::string(appId) +
         ".\n"
         "# The browser runs in a Flatpak sandbox: this starts the host outside it.\n"
         "# Needs the app's permission " +
         "--talk-name=org.freedesktop.Flatpak.\n" + std::string(kSpawnLine) + shellWord(hostBinary) +
         std::string(kArguments) + "\n";
}

std::optional<std::string> flatpakWrapperTarget(std::string_view text) {
  const std::size_t at = text.find(std::string("\n") + std::string(kSpawnLine));
  if (text.substr(0, 10) != "#!/bin/sh\n" || at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 1 + kSpawnLine.size());
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  if (rest.size() < kArguments.size() || rest.substr(rest.size() - kArguments.size()) != kArguments) {
    return std::nullopt;
  }
  rest.remove_suffix(kArguments.size());
  // Undo shellWord exactly.
  if (rest.size() < 2 || rest.front() != '\'' || rest.back() != '\'') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  std::string target;
  while (!rest.empty()) {
    const std::size_t quote = rest.find('\'');
    target += rest.substr(0, quote);
    if (quote == std::string_view::npos) break;
    if (rest.substr(quote, 4) != "'\\''") return std::nullopt;
    target += '\'';
    rest.remove_prefix(quote + 4);
  }
  return target;
}

}  // namespace qf
