#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qf {

// What the host's process sets up for itself before it serves: the process
// concerns main() owns, each system's way.

// The program's arguments as UTF-8. On Windows they are read from the wide
// command line, so that any letters survive; elsewhere they are argv. Holds
// an argv of its own, for calls that take one.
class ProcessArguments {
 public:
  ProcessArguments(int argc, char** argv);
  int argc() const noexcept { return static_cast<int>(texts_.size()); }
  char** argv() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, then a null
};

// stdin and stdout carry bytes unchanged (binary mode on Windows: a byte 26
// would end the input and a line feed would gain a carriage return), and a
// write to a stdout nobody reads any more fails rather than end the process
// (SIGPIPE ignored).
void prepareStdio();

// Ends the process at once when the reader of `fd` (stdout) goes, rather
// than finish requests nobody will read. On Windows, where a pipe's writer
// cannot be told that, the next write fails instead.
void endWhenOutputCloses(int fd);

// Keeps the memory of one message's buffers for the next, given how many
// messages may be in flight at once (glibc's allocator; elsewhere nothing).
void reuseMemoryBetweenMessages(std::size_t window);

}  // namespace qf
