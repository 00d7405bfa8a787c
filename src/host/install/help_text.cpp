#include "host/install/help_text.h"

namespace qf {

namespace {

constexpr std::size_t kTextColumn = 26;
constexpr std::size_t kWidth = 100;

}  // namespace

std::string helpEntry(std::string_view head, std::string_view text) {
  std::string out = "  " + std::string(head);
  out +=
      out.size() + 2 > kTextColumn ? "\n" + std::string(kTextColumn, ' ') : std::string(kTextColumn - out.size(), ' ');
  std::string line;
  while (!text.empty()) {
    const std::size_t gap = text.find(' ');
    const std::string_view word = text.substr(0, gap);
    if (!line.empty() && kTextColumn + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(kTextColumn, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    if (gap == std::string_view::npos) break;
    text.remove_prefix(gap + 1);
  }
  return out + line + "\n";
}

}  // namespace qf
