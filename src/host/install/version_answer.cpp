// What a program's answer to --version says it is, on every system.
#include "host/install/host_identity.h"

#include <cstdio>

namespace qf {

namespace {

constexpr std::string_view kAnswerPrefix = "qf-native-host ";

// A line as a person can read it: printable ASCII, the rest escaped, cut short.
std::string shownLine(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return line.size() > 80 ? text + "..." : text;
}

bool isVersion(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

HostIdentity judgeVersionAnswer(const std::string& answer) {
  HostIdentity identity;
  const std::size_t end = answer.find('\n');
  const std::string_view line = std::string_view(answer).substr(0, end);
  if (end != std::string::npos && line.substr(0, kAnswerPrefix.size()) == kAnswerPrefix &&
      isVersion(line.substr(kAnswerPrefix.size()))) {
    identity.isHost = true;
    identity.version = std::string(line.substr(kAnswerPrefix.size()));
  } else if (answer.empty()) {
    identity.problem = "it is no qf-native-host: asked --version, it said nothing";
  } else {
    identity.problem = "it is no qf-native-host: asked --version, it said '" + shownLine(line) + "'";
  }
  return identity;
}

HostIdentity judgeVersionOutput(const std::string& output, bool ended, std::chrono::milliseconds wait) {
  if (output.empty() && !ended) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    HostIdentity silent;
    silent.problem =
        std::string("it is no qf-native-host: asked --version, it did not answer within ") + seconds + " s";
    return silent;
  }
  return judgeVersionAnswer(output);
}

}  // namespace qf
