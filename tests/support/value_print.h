#pragma once

#include <ostream>
#include <stdexcept>
#include <string_view>

#include "platform/json.h"
#include "platform/value.h"

namespace qf {

// Lets GoogleTest print values in failure messages: compact JSON, or a mark
// for values that JSON cannot show.
inline void PrintTo(const Value& value, std::ostream* os) {
  const auto text = writeJson(value);
  *os << (text ? *text : std::string("<value without a JSON form>"));
}

namespace testing {

// The value of a JSON text written in a test; throws when the text is not JSON.
inline Value jsonValue(std::string_view text) {
  auto v = readJson(text);
  if (!v) throw std::invalid_argument("not JSON: " + std::string(text));
  return *v;
}

}  // namespace testing
}  // namespace qf
