#include "host/install/check_table.h"

#include <algorithm>

namespace qf {

namespace {

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  out.append(width > text.size() ? width - text.size() : 0, ' ');
  return out;
}

}  // namespace

void appendCheckTable(const CheckHeadings& headings, const std::vector<CheckRow>& rows, std::string& out) {
  std::size_t widths[3] = {headings.name.size(), headings.where.size(), headings.what.size()};
  for (const CheckRow& r : rows) {
    widths[0] = std::max(widths[0], r.name.size());
    widths[1] = std::max(widths[1], r.where.size());
    widths[2] = std::max(widths[2], r.what.size());
  }
  const auto line = [&](std::string_view name, std::string_view where, std::string_view what, std::string_view state) {
    out += padded(name, widths[0]) + "  " + padded(where, widths[1]) + "  " + padded(what, widths[2]) + "  ";
    out += state;
    out += "\n";
  };
  line(headings.name, headings.where, headings.what, headings.state);
  for (const CheckRow& r : rows) {
    line(r.name, r.where, r.what, r.state);
    for (const std::string& p : r.problems) out += "    - " + p + "\n";
    for (const std::string& n : r.notes) out += "    note: " + n + "\n";
  }
}

}  // namespace qf
