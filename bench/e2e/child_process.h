#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qf::bench {

// An environment variable set for the children started while it lives, and
// put back as it was after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

// A process started with its stdin and stdout on pipes from this one, in a
// process group of its own (so that anything it starts goes with it), and
// killed by the kernel if this driver dies first. Whoever owns it and goes
// before reap() saw it exit kills it and its group: a run that fails half way
// leaves nothing behind.
class ChildProcess {
 public:
  // Fails the run when it cannot be started (a failed exec shows as an exit
  // status of 127 and no output).
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return toChild_; }     // its stdin
  int output() const { return fromChild_; }  // its stdout
  void closeInput();
  void closeOutput();

  // Waits at most `seconds` for its exit: its rusage. A child that has to be
  // killed fails the run, saying `what`.
  rusage reap(int seconds, const std::string& what);

 private:
  void kill();

  pid_t pid_ = -1;  // -1 once reaped
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace qf::bench
