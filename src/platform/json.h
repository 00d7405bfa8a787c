#pragma once

#include <cstddef>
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

// appendJson with a bound: JSON longer than `maxBytes` is not written at all
// (a tree is written up to the bound and no further). Whether JSON can
// represent the value is decided first, over the whole value.
enum class JsonFit { written, notJson, tooLarge };
JsonFit appendJsonWithin(const Value& value, std::size_t maxBytes, std::string& out);

// Reads standard JSON text (white space around the value allowed). Nothing on
// malformed text or invalid UTF-8. Nesting is limited to kMaxJsonDepth.
std::optional<Value> readJson(std::string_view text);

// Reads the JSON text of an object, the same texts as readJson, into a
// dictionary carried as its compact JSON text (see Value): one pass, no tree.
// Nothing for any other text.
std::optional<Value> readJsonObject(std::string_view text);

// The member under `key` of an object in the compact JSON text this
// program's writer makes (readJsonObject's), the last one when the key comes
// more than once, read without building the other members. Nothing when
// there is none.
std::optional<Value> readJsonMember(std::string_view compactText, std::string_view key);

inline constexpr int kMaxJsonDepth = 1000;

}  // namespace qf
