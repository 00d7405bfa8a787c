#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace qf {

// Compact JSON: no spaces, no line breaks, strings escaped as the standard
// requires (so a line feed in a string never appears raw), UTF-8 out.
// Fails, without throwing, on anything JSON cannot represent: NaN and
// infinities, foreign objects, non-string keys at any depth, and strings or
// keys that are not valid UTF-8. On failure `out` is left as it was.
bool appendJson(const Value& value, std::string& out);
std::optional<std::string> writeJson(const Value& value);

// Reads standard JSON text (white space around the value allowed). Nothing on
// malformed text or invalid UTF-8. Nesting is limited to kMaxJsonDepth.
std::optional<Value> readJson(std::string_view text);

inline constexpr int kMaxJsonDepth = 1000;

}  // namespace qf
