#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/native_frame.h"

namespace qf::testing {

// The real host binary in a child process, driven the way a browser drives
// it: frames on its stdin, frames back on its stdout. Killed if still running
// when destroyed.
class HostProcess {
 public:
  // A pipe, as browsers give; or a terminal, as a person running it by hand.
  enum class Stdin { pipe, terminal };
  // What `env` adds to: this process's environment, as a browser started
  // from a terminal passes its own on; or nothing, as a desktop portal or a
  // sandbox proxy starts a host with an environment of its own.
  enum class Environment { inherited, onlyGiven };
  // A pipe this side reads; or /dev/full, where every write fails (ENOSPC)
  // while the descriptor stays open: a reply that cannot be written, with
  // nothing for the host to notice before it writes. Nothing can be read then.
  // Or a pipe this side reads that is the host's stderr as well, as a wrapper
  // script's 2>&1 makes it; stderrText() is then always empty.
  enum class Stdout { pipe, full, pipeAlsoStderr };
  // Whether the host's ends of its stdin and stdout pipes are non-blocking
  // when it starts, as a launcher may leave them (the flag belongs to the
  // open pipe, so the host inherits it): a read finds nothing yet, a write no
  // room yet, rather than waiting.
  enum class Blocking { blocking, nonBlocking };

  // `env` is added to the environment, replacing what it names.
  HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              Stdin stdinKind = Stdin::pipe, Environment base = Environment::inherited,
              Stdout stdoutKind = Stdout::pipe, Blocking blocking = Blocking::blocking);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool write(const std::string& bytes);
  bool writeFrame(const std::string& payload) { return write(frame(payload)); }
  // Writes `bytes` over and over, as far as the host takes them, until `total`
  // bytes are written or its stdin has stayed full for `stall`. Returns the
  // bytes written.
  std::size_t flood(const std::string& bytes, std::size_t total, std::chrono::milliseconds stall);
  // The next reply frame's payload; nothing on timeout or end of output.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Everything on stdout up to its end; nothing when it has not ended by `timeout`.
  std::optional<std::string> readToEnd(std::chrono::milliseconds timeout);
  // True when stdout reached its end within `timeout` with no further bytes.
  bool outputEnds(std::chrono::milliseconds timeout);

  void closeStdin();
  void closeStdout();
  void signal(int sig);
  // The exit status as from waitpid, or nothing when still running at `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the host wrote on stderr so far (read without blocking).
  std::string stderrText();
  pid_t pid() const { return pid_; }
  // The host's peak resident memory so far (VmHWM), in KiB; nothing once it has ended.
  std::optional<long> peakRssKib() const;

 private:
  bool readExactly(char* into, std::size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;   // the host's stdin (with a terminal: its master side)
  int out_ = -1;  // the host's stdout
  int err_ = -1;  // the host's stderr
  std::optional<int> status_;
  std::string stderr_;
};

// A status from HostProcess::wait(): the host ended on its own, with exit code 0.
bool exitedCleanly(const std::optional<int>& status);

// A small message carrying its number, as the host tests send them in turn:
// {"id":N,"type":"get"}. A companion that echoes it tells replies apart.
std::string numberedMessage(int id);

}  // namespace qf::testing
