#pragma once

#include <string>
#include <string_view>

namespace qf {

// One entry of a help text, as every list of the host's help lays it out:
// `head` (an option, a setting's name) indented by two, and `text` from the
// column after it, folded at spaces to fit a terminal of 100 columns. A head
// too wide for its column puts the text on the next line.
std::string helpEntry(std::string_view head, std::string_view text);

// A paragraph of a help text: `text` folded at spaces to fit the same
// terminal, from the first column.
std::string helpParagraph(std::string_view text);

}  // namespace qf
