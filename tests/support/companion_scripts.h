#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/companion_response.h"

namespace qf::testing {

// How one connection is served: called with each complete line the client
// sent (without its LF; a CR before it stays) and the line's 0-based index on
// that connection. Runs on the connection's own thread, so a script that keeps
// state of its own must guard it.
using Script = std::function<Response(const std::string& line, std::size_t index)>;

// Ready-made scripts.
Script echo();                            // each line back, with LF
Script replyWith(std::string line);       // `line` + LF to every request
Script replyThenClose(std::string line);  // `line` + LF, then FIN
Script replyThenReset(std::string line);  // `line` + LF, then RST
Script closeWithoutReply();               // FIN at the first line
Script resetWithoutReply();               // RST at the first line
Script neverReply();                      // reads on, answers nothing
// For request i: {"n":i,"part":1} and {"n":i,"part":2}, both in one write.
Script twoLinesPerRequest();
// `line` + LF cut into pieces of the given sizes (the last piece takes what
// is left), one write each, with `gap` between writes.
Script splitReply(std::string line, std::vector<std::size_t> sizes, std::chrono::milliseconds gap);
// A good line followed by bytes that are not UTF-8, all in one write: since
// lines are only cut from valid UTF-8, a client finds no line in it at all.
Script invalidUtf8Reply();

}  // namespace qf::testing
