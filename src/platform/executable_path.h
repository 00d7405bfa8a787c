#pragma once

#include <string>

namespace qf {

// The absolute path of the program this process runs, which an install
// copies: /proc/self/exe's target on Linux, the module's file on Windows
// (read wide, held as UTF-8). Empty when it cannot be told.
std::string executablePath();

// What is at `path` (UTF-8), as a program to start: nothing, something that
// is no regular file, a file that may not be run (no execute permission on
// Linux; Windows runs any file it can read as a program), or a program.
enum class ProgramFile { missing, notRegular, notExecutable, program };
ProgramFile programFileAt(const std::string& path);

}  // namespace qf
