#include "platform/thread_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qf {

namespace {

// The thread's eventfd, closed with the thread.
class Owned {
 public:
  Owned() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Owned() {
    if (fd_ >= 0) ::close(fd_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  const int fd_;
};

}  // namespace

NativeSocket ThreadWake::forThisThread() {
  thread_local Owned wake;
  return wake.fd();
}

void ThreadWake::interrupt(NativeSocket fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void ThreadWake::drain(NativeSocket fd) {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace qf
