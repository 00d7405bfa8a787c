#pragma once

#include "platform/socket_io.h"

namespace qf {

// A wake per thread that any other thread can make readable, so that a thread
// blocked in pollSockets() on it and on a socket can be interrupted: an eventfd
// on Linux; on Windows, whose poll takes sockets only, a loopback UDP socket
// connected to itself, which interrupt() sends a byte. Made on the thread's
// first use and closed when the thread ends. It stays readable from
// interrupt() until drain(), so an interrupt that comes before the poll begins
// is not lost. Takes no lock.
class ThreadWake {
 public:
  // The calling thread's wake; kNoSocket when none could be made.
  static NativeSocket forThisThread();
  // From any thread: makes `wake` readable until it is drained.
  static void interrupt(NativeSocket wake);
  // On the wake's own thread, once a poll found it readable.
  static void drain(NativeSocket wake);
};

}  // namespace qf
