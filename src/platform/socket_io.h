#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace qf {

// A connected socket as the system hands it out: a descriptor, or on Windows
// a SOCKET (which is no descriptor, and which only Winsock's calls take).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// The plain socket calls a connection makes once it drives its socket itself,
// without waiting: posix/socket_io.cpp and win/socket_io.cpp. Safe from any
// thread; the caller keeps one socket's reads (and writes) in turns.

// Makes every later receive and send on `socket` return at once when it would
// wait. True when it is so.
bool prepareNonBlockingIo(NativeSocket socket);

// One receive of up to `size` bytes: the bytes taken (> 0), 0 at the end of
// the peer's stream, or -1 with `error` set (wouldBlock(error): nothing yet).
std::ptrdiff_t receiveNow(NativeSocket socket, char* into, std::size_t size, boost::system::error_code& error);
// One send of up to `size` bytes: the bytes taken (>= 0), or -1 with `error`
// set (wouldBlock(error): no room yet). Never raises a signal.
std::ptrdiff_t sendNow(NativeSocket socket, const char* from, std::size_t size, boost::system::error_code& error);
bool wouldBlock(const boost::system::error_code& error) noexcept;
void closeNative(NativeSocket socket) noexcept;

// One socket a poll asks about, and what it found.
struct SocketPoll {
  NativeSocket socket = kNoSocket;  // kNoSocket: left out
  bool read = false;                // asked: readable
  bool write = false;               // asked: writable
  bool readable = false;            // found
  bool writable = false;
  bool broken = false;  // found failed, hung up or no socket: a read or write says which
  bool ready() const noexcept { return readable || writable || broken; }
};

// Waits until one of `polls` is ready as asked, or `timeoutMs` passes (-1: no
// limit); a signal does not end the wait early. The number of sockets found,
// 0 when the time passed, -1 when the wait failed. At most kMaxSocketPolls.
inline constexpr std::size_t kMaxSocketPolls = 4;
int pollSockets(SocketPoll* polls, std::size_t count, int timeoutMs);

}  // namespace qf
