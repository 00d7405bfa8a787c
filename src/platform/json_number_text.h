#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace qf {

// The text of the number a JSON parser is reading, gathered from the pieces
// it hands over, so that a number that is not an integer is converted from
// its whole text. The library's own fast conversion can be off in the last
// digit (and reads 0e400 as NaN); strtod is correctly rounded, and beyond the
// range of a double it gives an infinity. The C locale is the process's own.
class JsonNumberText {
 public:
  void part(std::string_view s) { text_.append(s.data(), s.size()); }
  // A number that is not an integer ended with `last`: its exact value. Its
  // whole text stays in text() until clear().
  double finish(std::string_view last) {
    text_.append(last.data(), last.size());
    return std::strtod(text_.c_str(), nullptr);
  }
  const std::string& text() const noexcept { return text_; }
  // Before the next number; an integer's text is not needed at all.
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace qf
