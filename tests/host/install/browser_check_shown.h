#pragma once

#include <string>

#include "host/install/browser_check.h"

namespace qf::testing {

// A check's rows as text, one a line with its problems and notes below it,
// for the message of a failing test.
inline std::string shown(const BrowserCheck& check) {
  std::string text;
  for (const auto& row : check.rows) {
    text += row.name + " | " + row.where + " | " + row.what + " | " + row.state + "\n";
    for (const auto& p : row.problems) text += "    - " + p + "\n";
    for (const auto& n : row.notes) text += "    note: " + n + "\n";
  }
  return text;
}

}  // namespace qf::testing
