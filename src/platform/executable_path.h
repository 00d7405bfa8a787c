#pragma once

#include <string>

namespace qf {

// The absolute path of the program this process runs, which an install
// copies: /proc/self/exe's target on Linux, the module's file on Windows
// (read wide, held as UTF-8). Empty when it cannot be told.
std::string executablePath();

}  // namespace qf
