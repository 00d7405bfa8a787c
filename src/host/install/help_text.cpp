#include "host/install/help_text.h"

namespace qf {

namespace {

constexpr std::size_t kTextColumn = 26;
constexpr std::size_t kWidth = 100;

}  // namespace

namespace {

// `text` folded at spaces into lines of at most kWidth - `column` letters,
// each after the first put at `column`.
std::string folded(std::string_view text, std::size_t column) {
  std::string out, line;
  while (!text.empty()) {
    const std::size_t gap = text.find(' ');
    const std::string_view word = text.substr(0, gap);
    if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(column, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    if (gap == std::string_view::npos) break;
    text.remove_prefix(gap + 1);
  }
  return out + line + "\n";
}

}  // namespace

std::string helpEntry(std::string_view head, std::string_view text) {
  std::string out = "  " + std::string(head);
  out +=
      out.size() + 2 > kTextColumn ? "\n" + std::string(kTextColumn, ' ') : std::string(kTextColumn - out.size(), ' ');
  return out + folded(text, kTextColumn);
}

std::string helpParagraph(std::string_view text) { return folded(text, 0); }

}  // namespace qf
