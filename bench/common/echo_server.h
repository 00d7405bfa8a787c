#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qf::bench {

// What an echo server sends back: each complete LF-ended line as it was (the
// companion server's stand-in), every byte as it arrives (for byte relays
// that know nothing of lines), or one fixed answer line per line, whatever it
// held (for a large message whose echo is not the point).
enum class EchoMode { lines, bytes, answer };

// An echo server in a child process of its own, listening on 127.0.0.1 only,
// on a port the kernel picks. Single-threaded, poll-based, any number of
// connections. With `replyAfter` (lines mode), each line is echoed that long
// after it arrived, on every connection independently: a companion that takes
// its time over each request, a database look-up say, but serves several
// connections at once. The child ends on its own after `limit`, when stop() is called
// or when this process goes away (it watches a pipe whose write end only this
// process holds), so nothing is left behind on any exit path.
//
// Fork it before this process starts threads: the child runs on a copy of a
// single-threaded process.
class EchoServerProcess {
 public:
  // `answer`: the line (without its LF) that EchoMode::answer sends.
  EchoServerProcess(EchoMode mode, std::chrono::seconds limit, const std::string& answer = {},
                    std::chrono::milliseconds replyAfter = {});
  ~EchoServerProcess();
  EchoServerProcess(const EchoServerProcess&) = delete;
  EchoServerProcess& operator=(const EchoServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Ends the child and reaps it (at most about 2 s); safe to call twice.
  void stop();

 private:
  pid_t pid_ = -1;
  int stopFd_ = -1;  // the write end the child watches
  std::uint16_t port_ = 0;
};

}  // namespace qf::bench
