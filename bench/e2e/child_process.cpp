/*
 * Starts a program with a pipe each way and sees that it ends. The ChildProcess constructor forks
 * and execs, keeping the parent's pipe ends; after that the child ends through reap(), which waits
 * under a time limit, or through kill(), which the destructor also calls. Both leave pid_ at -1,
 * so a process already waited for is not signalled again.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "e2e/failure.h"

namespace qf::bench {

namespace {

// The -1 left behind makes a second close do nothing, even if the number has been reused since.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* was = std::getenv(name.c_str())) before_ = was;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    ::setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) failErrno("pipe2");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // close() may overwrite errno, which failErrno() reads.
    const int error = errno;
    ::close(in[0]);
    ::close(in[1]);
    errno = error;
    failErrno("pipe2");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal misses a parent that died before prctl(); the changed parent pid shows that
    // case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // An ignored SIGPIPE would stay ignored across exec.
    std::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "qf-host-bench: exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    errno = forkError;
    failErrno("fork");
  }
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
}

ChildProcess::~ChildProcess() {
  kill();
  closeFd(toChild_);
  closeFd(fromChild_);
}

void ChildProcess::closeInput() { closeFd(toChild_); }

void ChildProcess::closeOutput() { closeFd(fromChild_); }

// The group goes first, with anything the child started; the second signal reaches a child that
// has not run setpgid() yet and so has no group.
void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

rusage ChildProcess::reap(int seconds, const std::string& what) {
  rusage ru{};
  int status = 0;
  pid_t w;
  {
    PhaseTimer timer(seconds);
    do {
      w = ::wait4(pid_, &status, 0, &ru);
    } while (w < 0 && errno == EINTR && !gTimedOut);
  }
  // Reached with w at -1 when the alarm cut the wait short; the inner block has ended the timer
  // before kill() waits again.
  if (w != pid_) {
    kill();
    fail(what);
  }
  pid_ = -1;
  return ru;
}

}  // namespace qf::bench
