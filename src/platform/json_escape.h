#pragma once

#include <string>
#include <string_view>

namespace qf {

// Appends the bytes of a JSON string between its quotes, escaped as the JSON
// writer (Boost.JSON's serializer) escapes them: a quote, a backslash and the
// control characters (the short forms \b \t \n \f \r where there are any,
// \u00xx otherwise), everything else as it is. One-to-one: equal strings,
// and only they, give equal bytes.
void appendJsonEscaped(std::string& out, std::string_view s);

}  // namespace qf
