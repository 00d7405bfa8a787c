#pragma once

#include <cstddef>

namespace qf {

// What the host does with the descriptors it is given or opens: stdin,
// stdout, stderr and the log file, numbered as the C runtime numbers them
// (0, 1, 2, ...) on every system. On Windows each stands for a handle, which
// the calls below read and write through in binary (a byte 26 is no end of
// input, a line feed gains no carriage return). Safe from any thread.

// One read of up to `size` bytes: the bytes read, 0 at the end of input (on
// Windows, a pipe whose writer has gone too), -1 on failure. Where a launcher
// left the descriptor non-blocking, waits for input rather than take "nothing
// yet" for the end.
std::ptrdiff_t readSome(int fd, char* buffer, std::size_t size);

// One write of up to `size` bytes, going on after a signal: the bytes taken
// (> 0), or -1 once the descriptor takes no more. May block.
std::ptrdiff_t writeSome(int fd, const char* bytes, std::size_t size);

// Whether a write would find room at once. On Windows a pipe cannot be asked,
// and counts as having room.
bool hasRoomNow(int fd);

bool isRegularFile(int fd);
bool isTerminal(int fd);
void closeDescriptor(int fd);

}  // namespace qf
