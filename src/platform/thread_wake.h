#pragma once

namespace qf {

// A descriptor per thread that any other thread can make readable, so that a
// thread blocked in poll() on it and on a socket can be interrupted: an
// eventfd, made on the thread's first use and closed when the thread ends.
// It stays readable from interrupt() until drain(), so an interrupt that comes
// before the poll begins is not lost. Takes no lock.
class ThreadWakeFd {
 public:
  // The calling thread's descriptor; -1 when none could be made.
  static int forThisThread();
  // From any thread: makes `fd` readable until it is drained.
  static void interrupt(int fd);
  // On the descriptor's own thread, once poll() found it readable.
  static void drain(int fd);
};

}  // namespace qf
