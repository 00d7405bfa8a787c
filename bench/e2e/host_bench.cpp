// qf-host-bench: end-to-end figures for the native host and the baselines it
// is compared with, measured the way a browser uses a host.
//
//   raw    this driver talking straight to a line-echo server: the TCP hop alone
//   cat    `cat` as the host: the stdio pipes alone, no TCP
//   socat  `socat STDIO TCP:…` against a byte-echo server: the floor for any
//          process relaying stdio to TCP (no framing, no JSON)
//   host   qf-native-host against the line-echo server
//
// For each peer and message size: sequential round trips (median, p99),
// a burst with a window of messages in flight (msg/s, every reply checked to
// carry its request's id, in order), cold start (spawn to first reply frame,
// one process per message) and peak RSS (ru_maxrss from wait4). Repetitions
// are interleaved with the peer order rotated, so slow drift on a shared
// machine spreads over every peer instead of landing on one.
//
// By default this process, and so everything it starts, is pinned to CPU 0 at
// nice -10: a wakeup across CPUs costs more than a whole round trip on some
// virtual machines, and placement would otherwise decide the figures.
// Every loop has a fixed count, every phase a time limit, and every process
// started is killed if it is still there at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/echo_server.h"
#include "common/message.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- options

struct Options {
  std::vector<std::size_t> sizes{100, 4096};
  int seq = 5000;
  int warmup = 200;
  int burst = 20000;
  int window = 32;
  int cold = 20;
  int reps = 3;
  std::vector<std::string> peers{"raw", "cat", "socat", "host"};
  std::string hostBin;  // empty: qf-native-host next to this program
  std::string socat;    // empty: socat from PATH, when there is one
  std::string cpus = "0";
  std::optional<int> nice = -10;
  int phaseSeconds = 60;
  int serverSeconds = 1800;
};

const char* const kUsage = R"(usage: qf-host-bench [options]
  --sizes LIST       message sizes in bytes, comma-separated (default 100,4096; at least 80)
  --seq N            sequential messages measured (default 5000)
  --warmup N         sequential messages before measuring (default 200)
  --burst N          burst messages (default 20000)
  --window N         burst messages in flight (default 32)
  --cold K           cold starts (default 20; 0 skips them)
  --reps N           repetitions, interleaved (default 3)
  --peers LIST       any of raw,cat,socat,host (default all four)
  --host PATH        the host binary (default: qf-native-host next to this program)
  --socat PATH       socat (default: from PATH; the peer is left out without one)
  --cpu LIST|none    CPUs for this process and all it starts (default 0)
  --nice N|none      nice level for the same (default -10, when permitted)
  --phase-seconds S  time limit of each phase (default 60)
  --server-seconds S the echo servers end on their own after this (default 1800)
)";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qf-host-bench: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int parseInt(const std::string& flag, const std::string& v, int min, int max) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < min || n > max) {
    usage(flag + " wants a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<int>(n);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) usage("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& s : splitList(v)) o.sizes.push_back(static_cast<std::size_t>(parseInt(a, s, 80, 1 << 20)));
      if (o.sizes.empty()) usage("--sizes is empty");
    } else if (a == "--seq") {
      o.seq = parseInt(a, v, 1, 10'000'000);
    } else if (a == "--warmup") {
      o.warmup = parseInt(a, v, 0, 1'000'000);
    } else if (a == "--burst") {
      o.burst = parseInt(a, v, 1, 10'000'000);
    } else if (a == "--window") {
      o.window = parseInt(a, v, 1, 4096);
    } else if (a == "--cold") {
      o.cold = parseInt(a, v, 0, 10'000);
    } else if (a == "--reps") {
      o.reps = parseInt(a, v, 1, 100);
    } else if (a == "--peers") {
      o.peers = splitList(v);
      for (const std::string& p : o.peers) {
        if (p != "raw" && p != "cat" && p != "socat" && p != "host") usage("unknown peer " + p);
      }
    } else if (a == "--host") {
      o.hostBin = v;
    } else if (a == "--socat") {
      o.socat = v;
    } else if (a == "--cpu") {
      o.cpus = v == "none" ? "" : v;
    } else if (a == "--nice") {
      o.nice = v == "none" ? std::nullopt : std::optional<int>(parseInt(a, v, -20, 19));
    } else if (a == "--phase-seconds") {
      o.phaseSeconds = parseInt(a, v, 1, 3600);
    } else if (a == "--server-seconds") {
      o.serverSeconds = parseInt(a, v, 10, 86400);
    } else {
      usage("unknown option " + a);
    }
  }
  return o;
}

// ---------------------------------------------------------------- time limits

// SIGALRM without SA_RESTART: a blocking read, write or wait returns EINTR
// when a phase runs out of time. It fires again every second until the phase
// ends, so a call that began just after the first one is cut short too.
volatile sig_atomic_t gTimedOut = 0;
void onAlarm(int) {
  gTimedOut = 1;
  ::alarm(1);
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
  if (gTimedOut) throw Failure("timeout: " + what);
  throw Failure(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
}

class PhaseTimer {
 public:
  explicit PhaseTimer(int seconds) {
    gTimedOut = 0;
    ::alarm(static_cast<unsigned>(seconds));
  }
  ~PhaseTimer() {
    ::alarm(0);
    gTimedOut = 0;
  }
};

double nowUs() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

// ---------------------------------------------------------------- messages and wire

// How messages travel to a peer: native-messaging frames (stdio peers) or
// LF-ended lines (straight to the server).
enum class Wire { frames, lines };

std::string encode(Wire wire, std::size_t size, std::uint64_t id) {
  const std::string json = qf::bench::message(size, id);
  if (wire == Wire::lines) return json + "\n";
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  std::memcpy(out.data(), &n, 4);
  return out + json;
}

// The reply holds "id":N followed by the end of that value.
bool carriesId(std::string_view body, std::uint64_t id) {
  const std::string pattern = "\"id\":" + std::to_string(id);
  for (std::size_t at = body.find(pattern); at != std::string_view::npos; at = body.find(pattern, at + 1)) {
    const std::size_t after = at + pattern.size();
    if (after < body.size() && (body[after] == ',' || body[after] == '}' || body[after] == ' ')) return true;
  }
  return false;
}

class Reader {
 public:
  // Grows as replies need; kept small so that this process's RSS, which
  // every child's ru_maxrss starts from, stays small too.
  Reader() : buf_(64 * 1024) {}
  void reset() { start_ = end_ = 0; }

  // A complete message if one is buffered.
  std::optional<std::string_view> take(Wire wire) {
    const std::size_t avail = end_ - start_;
    const char* p = buf_.data() + start_;
    std::size_t len = 0, used = 0;
    if (wire == Wire::lines) {
      const void* lf = std::memchr(p, '\n', avail);
      if (lf == nullptr) return std::nullopt;
      len = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
      used = len + 1;
    } else {
      if (avail < 4) return std::nullopt;
      std::uint32_t n = 0;
      std::memcpy(&n, p, 4);
      if (n > (64u << 20)) {
        errno = 0;
        fail("a reply frame above 64 MiB: the stream is out of step");
      }
      if (avail < 4 + std::size_t{n}) return std::nullopt;
      p += 4;
      len = n;
      used = 4 + std::size_t{n};
    }
    start_ += used;
    return std::string_view(p, len);
  }

  // Reads what the descriptor has: >0 bytes, 0 at its end, -1 when a
  // non-blocking descriptor has nothing now.
  ssize_t fill(int fd) {
    if (start_ > 0 && (start_ == end_ || end_ == buf_.size())) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      if (gTimedOut) fail("read");
      const ssize_t n = ::read(fd, buf_.data() + end_, buf_.size() - end_);
      if (n >= 0) {
        end_ += static_cast<std::size_t>(n);
        return n;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      if (errno == EINTR && !gTimedOut) continue;
      fail("read");
    }
  }

  std::string_view takeBlocking(int fd, Wire wire) {
    for (;;) {
      if (auto m = take(wire)) return *m;
      if (fill(fd) == 0) {
        errno = 0;
        fail("the peer closed before replying");
      }
    }
  }

 private:
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (gTimedOut) fail("write");
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR && !gTimedOut) {
      continue;
    } else {
      fail("write");
    }
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---------------------------------------------------------------- processes

struct Child {
  pid_t pid = -1;
  int toChild = -1;    // its stdin
  int fromChild = -1;  // its stdout
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Started in a process group of its own, so that anything it starts goes with
// it, and killed by the kernel if this driver dies first.
Child spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    fail("pipe2");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "qf-host-bench: exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    fail("fork");
  }
  return Child{pid, in[1], out[0]};
}

void killChild(Child& c) {
  if (c.pid > 0) {
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  c.pid = -1;
  closeFd(c.toChild);
  closeFd(c.fromChild);
}

// Waits for the child's exit (at most `seconds`): its rusage. A child that
// has to be killed fails the run, saying `what`.
rusage reap(Child& c, int seconds, const std::string& what) {
  rusage ru{};
  int status = 0;
  pid_t w;
  {
    PhaseTimer timer(seconds);
    do {
      w = ::wait4(c.pid, &status, 0, &ru);
    } while (w < 0 && errno == EINTR && !gTimedOut);
  }
  if (w != c.pid) {
    killChild(c);
    errno = 0;
    fail(what);
  }
  c.pid = -1;
  return ru;
}

// What the threads of a process have had of the CPU so far, summed over its
// threads: time on it, and how many times one was put on it (each wakeup
// and each hand-over between threads counts one).
struct TaskStats {
  double cpuNs = -1;
  double runs = -1;
};

TaskStats taskStats(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  TaskStats t{0, 0};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ns = 0, waited = 0, runs = 0;
    if (f >> ns >> waited >> runs) {
      t.cpuNs += ns;
      t.runs += runs;
    }
  }
  ::closedir(d);
  return t;
}

// The process's own peak resident set since its exec, in KiB; 0 when unknown.
long vmHwmKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---------------------------------------------------------------- phases

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  k = std::clamp<std::size_t>(k, 1, v.size());
  return v[k - 1];
}

struct SeqFigures {
  double medUs = 0, p99Us = 0;
  long bad = 0;
};

// One message at a time: each timed from the write to its whole reply.
SeqFigures seqPhase(int wfd, int rfd, Wire wire, std::size_t size, int warmup, int n, std::uint64_t& nextId,
                    Reader& reader, int seconds, TaskStats* statsStart = nullptr, pid_t statsPid = -1) {
  PhaseTimer timer(seconds);
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(n));
  SeqFigures f;
  for (int i = 0; i < warmup + n; ++i) {
    const std::uint64_t id = nextId++;
    const std::string msg = encode(wire, size, id);
    if (i == warmup && statsStart != nullptr) *statsStart = taskStats(statsPid);
    const double t0 = nowUs();
    writeAll(wfd, msg);
    const std::string_view reply = reader.takeBlocking(rfd, wire);
    const double t1 = nowUs();
    if (!carriesId(reply, id)) ++f.bad;
    if (i >= warmup) lat.push_back(t1 - t0);
  }
  f.medUs = percentile(lat, 0.5);
  f.p99Us = percentile(lat, 0.99);
  return f;
}

struct BurstFigures {
  double mps = 0;
  long bad = 0;
};

// `n` messages with up to `window` in flight; replies must come in order.
// Leaves the descriptors non-blocking.
BurstFigures burstPhase(int wfd, int rfd, Wire wire, std::size_t size, int n, int window, std::uint64_t& nextId,
                        Reader& reader, int seconds) {
  PhaseTimer timer(seconds);
  setNonBlocking(wfd);
  setNonBlocking(rfd);
  const std::uint64_t base = nextId;
  nextId += static_cast<std::uint64_t>(n);
  BurstFigures f;
  int sent = 0, received = 0;
  std::string out;
  std::size_t outAt = 0;
  const double t0 = nowUs();
  while (received < n) {
    if (gTimedOut) {
      errno = 0;
      fail("burst: " + std::to_string(received) + " of " + std::to_string(n) + " replies");
    }
    const bool wantWrite = outAt < out.size() || (sent < n && sent - received < window);
    // One descriptor for both ways (a socket) or two (a child's pipes).
    pollfd fds[2] = {{rfd, POLLIN, 0}, {wfd, POLLOUT, 0}};
    nfds_t count = 1;
    if (wantWrite && wfd == rfd) {
      fds[0].events |= POLLOUT;
    } else if (wantWrite) {
      count = 2;
    }
    const int r = ::poll(fds, count, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (r == 0) continue;
    const short writable = wfd == rfd ? fds[0].revents : fds[1].revents;
    if (wantWrite && (writable & (POLLOUT | POLLERR | POLLHUP))) {
      for (;;) {
        if (outAt == out.size()) {
          if (sent >= n || sent - received >= window) break;
          out = encode(wire, size, base + static_cast<std::uint64_t>(sent));
          outAt = 0;
          ++sent;  // counted once its first byte may go; the window is what the peer holds
        }
        const ssize_t w = ::write(wfd, out.data() + outAt, out.size() - outAt);
        if (w < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          fail("write");
        }
        outAt += static_cast<std::size_t>(w);
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    for (;;) {
      const ssize_t got = reader.fill(rfd);
      if (got == 0) {
        errno = 0;
        fail("the peer closed during the burst");
      }
      while (auto reply = reader.take(wire)) {
        if (received >= sent) {
          errno = 0;
          fail("more replies than requests");
        }
        if (!carriesId(*reply, base + static_cast<std::uint64_t>(received))) ++f.bad;
        ++received;
      }
      if (got < 0) break;
    }
  }
  f.mps = n / ((nowUs() - t0) / 1e6);
  return f;
}

// ---------------------------------------------------------------- peers

struct Result {
  std::string peer;
  std::size_t size = 0;
  int rep = 0;
  double seqMed = 0, seqP99 = 0, burstMps = 0, coldMs = 0, coldExitMs = 0;
  long rssKib = 0;  // ru_maxrss: host run for stdio peers, a one-message client for raw
  long hwmKib = 0;  // VmHWM just before stdin closed: the peer's own peak since exec
  double cpuSeqUs = -1, cpuBurstUs = -1;    // the peer process's CPU per message
  double runsSeq = -1, runsBurst = -1;      // times its threads were put on a CPU, per message
  long bad = 0;
  double foreignPct = 0;
  std::string error;
};

struct Setup {
  Options opt;
  std::string self;      // this program, for the one-message client
  std::string hostBin;
  std::string socat;
  std::uint16_t linePort = 0;
  std::uint16_t bytePort = 0;
};

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fail("connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::vector<std::string> peerCommand(const Setup& s, const std::string& peer) {
  if (peer == "cat") return {"cat"};
  if (peer == "socat") return {s.socat, "STDIO", "TCP:127.0.0.1:" + std::to_string(s.bytePort) + ",nodelay"};
  return {s.hostBin};
}

void runRaw(const Setup& s, Result& r) {
  const Options& o = s.opt;
  Reader reader;
  std::uint64_t id = 0;
  const int fd = connectLoopback(s.linePort);
  try {
    const SeqFigures seq = seqPhase(fd, fd, Wire::lines, r.size, o.warmup, o.seq, id, reader, o.phaseSeconds);
    r.seqMed = seq.medUs;
    r.seqP99 = seq.p99Us;
    const BurstFigures burst = burstPhase(fd, fd, Wire::lines, r.size, o.burst, o.window, id, reader, o.phaseSeconds);
    r.burstMps = burst.mps;
    r.bad += seq.bad + burst.bad;
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  // Cold: a fresh process per message that connects, makes one round trip
  // and says how it went on its stdout.
  std::vector<double> reply, exitMs;
  for (int k = 0; k < o.cold; ++k) {
    const double t0 = nowUs();
    Child c = spawn({s.self, "--once", std::to_string(s.linePort), std::to_string(r.size), std::to_string(k)});
    try {
      closeFd(c.toChild);
      char verdict = 0;
      ssize_t n;
      {
        PhaseTimer timer(std::min(o.phaseSeconds, 10));
        do {
          n = ::read(c.fromChild, &verdict, 1);
        } while (n < 0 && errno == EINTR && !gTimedOut);
      }
      const double t1 = nowUs();
      if (n != 1 || verdict != '1') ++r.bad;
      const rusage ru = reap(c, 5, "a one-message client did not exit");
      exitMs.push_back((nowUs() - t0) / 1000);
      reply.push_back((t1 - t0) / 1000);
      r.rssKib = std::max(r.rssKib, ru.ru_maxrss);
      closeFd(c.fromChild);
    } catch (...) {
      killChild(c);
      throw;
    }
  }
  r.coldMs = percentile(reply, 0.5);
  r.coldExitMs = percentile(exitMs, 0.5);
}

void runStdioPeer(const Setup& s, Result& r) {
  const Options& o = s.opt;
  const std::vector<std::string> cmd = peerCommand(s, r.peer);
  Reader reader;
  std::uint64_t id = 0;

  Child c = spawn(cmd);
  try {
    TaskStats c0;
    const SeqFigures seq =
        seqPhase(c.toChild, c.fromChild, Wire::frames, r.size, o.warmup, o.seq, id, reader, o.phaseSeconds, &c0, c.pid);
    const TaskStats c1 = taskStats(c.pid);
    const BurstFigures burst =
        burstPhase(c.toChild, c.fromChild, Wire::frames, r.size, o.burst, o.window, id, reader, o.phaseSeconds);
    const TaskStats c2 = taskStats(c.pid);
    r.seqMed = seq.medUs;
    r.seqP99 = seq.p99Us;
    r.burstMps = burst.mps;
    r.bad += seq.bad + burst.bad;
    if (c0.cpuNs >= 0 && c1.cpuNs >= 0) {
      r.cpuSeqUs = (c1.cpuNs - c0.cpuNs) / 1e3 / o.seq;
      r.runsSeq = (c1.runs - c0.runs) / o.seq;
    }
    if (c1.cpuNs >= 0 && c2.cpuNs >= 0) {
      r.cpuBurstUs = (c2.cpuNs - c1.cpuNs) / 1e3 / o.burst;
      r.runsBurst = (c2.runs - c1.runs) / o.burst;
    }
    r.hwmKib = vmHwmKib(c.pid);
    closeFd(c.toChild);  // the end of input: the peer finishes and exits
    const rusage ru = reap(c, 5, "did not exit within 5 s of the end of its input");
    r.rssKib = ru.ru_maxrss;
    closeFd(c.fromChild);
  } catch (...) {
    killChild(c);
    throw;
  }

  // Cold: spawn, one frame, its reply, end of input, exit; as a one-off
  // message from an extension starts a host of its own.
  std::vector<double> reply, exitMs;
  for (int k = 0; k < o.cold; ++k) {
    const std::string frame = encode(Wire::frames, r.size, static_cast<std::uint64_t>(k));
    reader.reset();
    const double t0 = nowUs();
    Child one = spawn(cmd);
    try {
      double t1;
      {
        PhaseTimer timer(std::min(o.phaseSeconds, 10));
        writeAll(one.toChild, frame);
        const std::string_view body = reader.takeBlocking(one.fromChild, Wire::frames);
        t1 = nowUs();
        if (!carriesId(body, static_cast<std::uint64_t>(k))) ++r.bad;
      }
      closeFd(one.toChild);
      reap(one, 5, "cold: did not exit within 5 s of the end of its input");
      exitMs.push_back((nowUs() - t0) / 1000);
      reply.push_back((t1 - t0) / 1000);
      closeFd(one.fromChild);
    } catch (...) {
      killChild(one);
      throw;
    }
  }
  r.coldMs = percentile(reply, 0.5);
  r.coldExitMs = percentile(exitMs, 0.5);
}

// ---------------------------------------------------------------- machine load

// Ticks of CPU time: busy and total over the machine, and the part used by
// this driver, its reaped children and the echo servers.
struct LoadSnapshot {
  double busy = 0, total = 0, own = 0;
};

double ticksOf(const timeval& tv) {
  return (static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6) * static_cast<double>(::sysconf(_SC_CLK_TCK));
}

LoadSnapshot loadSnapshot(const std::vector<pid_t>& servers) {
  LoadSnapshot s;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double v[8] = {};
  stat >> cpu;
  for (double& x : v) stat >> x;  // user nice system idle iowait irq softirq steal
  s.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  s.total = s.busy + v[3] + v[4];
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  s.own = ticksOf(self.ru_utime) + ticksOf(self.ru_stime) + ticksOf(children.ru_utime) + ticksOf(children.ru_stime);
  for (const pid_t pid : servers) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) s.own += std::strtod(field.c_str(), nullptr);
    }
  }
  return s;
}

double foreignPercent(const LoadSnapshot& a, const LoadSnapshot& b) {
  const double total = b.total - a.total;
  if (total <= 0) return 0;
  return std::max(0.0, 100.0 * ((b.busy - a.busy) - (b.own - a.own)) / total);
}

// Busy share of all CPUs over a short sample, whoever uses them.
double busyPercent(int ms) {
  const LoadSnapshot a = loadSnapshot({});
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  const LoadSnapshot b = loadSnapshot({});
  return b.total > a.total ? 100.0 * (b.busy - a.busy) / (b.total - a.total) : 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string topProcesses() {
  std::string out;
  if (FILE* p = ::popen("ps -eo pcpu,comm --sort=-pcpu 2>/dev/null | sed -n 2,4p", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::istringstream in(line);
      std::string pct, comm;
      in >> pct >> comm;
      out += comm + "(" + pct + "%) ";
    }
    ::pclose(p);
  }
  return out;
}

// ---------------------------------------------------------------- report

std::string cpuModel() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

std::string socatVersion(const std::string& socat) {
  std::string out = "socat";
  if (FILE* p = ::popen(("'" + socat + "' -V 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::istringstream in(line);
      std::string w1, w2, version;
      if (in >> w1 >> w2 >> version && w1 == "socat" && w2 == "version") out = "socat " + version;
    }
    ::pclose(p);
  }
  return out;
}

std::string fmt(double v, int prec) {
  if (v <= 0) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

struct Summary {
  double med = 0, spreadPct = 0;
  bool any = false;
};

Summary summarize(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x <= 0; }), v.end());
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.med = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.spreadPct = s.med > 0 ? 100 * (v.back() - v.front()) / s.med : 0;
  s.any = true;
  return s;
}

std::string withSpread(const Summary& s, int prec, int reps) {
  if (!s.any) return "-";
  std::string out = fmt(s.med, prec);
  if (reps > 1) out += " ±" + fmt(std::max(s.spreadPct, 0.5), 0) + "%";
  return out;
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? fmt(a / b, 2) : "-"; }

const char* label(const std::string& peer) {
  if (peer == "raw") return "raw socket";
  if (peer == "cat") return "cat (pipe)";
  if (peer == "socat") return "socat";
  return "qf-native-host";
}

void printDetail(const Result& r) {
  std::printf(
      "run rep=%d size=%zu peer=%s seq_med_us=%.1f seq_p99_us=%.1f burst_mps=%.0f cold_reply_ms=%.2f "
      "cold_exit_ms=%.2f rss_kib=%ld hwm_kib=%ld cpu_seq_us=%.2f cpu_burst_us=%.2f runs_seq=%.2f runs_burst=%.2f "
      "bad=%ld foreign_pct=%.0f%s%s\n",
      r.rep, r.size, r.peer.c_str(), r.seqMed, r.seqP99, r.burstMps, r.coldMs, r.coldExitMs, r.rssKib, r.hwmKib,
      r.cpuSeqUs, r.cpuBurstUs, r.runsSeq, r.runsBurst, r.bad, r.foreignPct, r.error.empty() ? "" : " error=", r.error.c_str());
  std::fflush(stdout);
}

void printTables(const Options& o, const std::vector<std::string>& peers, const std::vector<Result>& results) {
  struct Agg {
    Summary seq, p99, burst, cold, rss, cpuSeq, cpuBurst, runsSeq, runsBurst;
    long bad = 0;
    int errors = 0;
  };
  std::map<std::pair<std::size_t, std::string>, Agg> agg;
  for (const std::size_t size : o.sizes) {
    for (const std::string& peer : peers) {
      std::vector<double> seq, p99, burst, cold, rss, cpuSeq, cpuBurst, runsSeq, runsBurst;
      Agg a;
      for (const Result& r : results) {
        if (r.size != size || r.peer != peer) continue;
        a.bad += r.bad;
        if (!r.error.empty()) {
          ++a.errors;
          continue;
        }
        seq.push_back(r.seqMed);
        p99.push_back(r.seqP99);
        burst.push_back(r.burstMps);
        cold.push_back(r.coldMs);
        rss.push_back(static_cast<double>(r.rssKib) / 1024);
        cpuSeq.push_back(r.cpuSeqUs);
        cpuBurst.push_back(r.cpuBurstUs);
        runsSeq.push_back(r.runsSeq);
        runsBurst.push_back(r.runsBurst);
      }
      a.seq = summarize(seq);
      a.p99 = summarize(p99);
      a.burst = summarize(burst);
      a.cold = summarize(cold);
      a.rss = summarize(rss);
      a.cpuSeq = summarize(cpuSeq);
      a.cpuBurst = summarize(cpuBurst);
      a.runsSeq = summarize(runsSeq);
      a.runsBurst = summarize(runsBurst);
      agg[{size, peer}] = a;
    }
  }

  std::printf("\n## Figures (median over %d repetition%s; ± is (max-min)/median)\n\n", o.reps, o.reps > 1 ? "s" : "");
  std::printf("| size B | peer | seq median µs | seq p99 µs | burst msg/s | cold ms | peak RSS MiB | bad |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (const std::size_t size : o.sizes) {
    for (const std::string& peer : peers) {
      const Agg& a = agg[{size, peer}];
      std::string bad = std::to_string(a.bad);
      if (a.errors > 0) bad += " (" + std::to_string(a.errors) + " failed)";
      std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s |\n", size, label(peer),
                  withSpread(a.seq, 1, o.reps).c_str(), withSpread(a.p99, 1, o.reps).c_str(),
                  withSpread(a.burst, 0, o.reps).c_str(), withSpread(a.cold, 2, o.reps).c_str(),
                  withSpread(a.rss, 1, o.reps).c_str(), bad.c_str());
    }
  }

  std::printf("\n## The peer process's own share (medians): CPU time and times its threads were put on a CPU, per message\n\n");
  std::printf("| size B | peer | CPU µs/msg seq | CPU µs/msg burst | runs/msg seq | runs/msg burst |\n");
  std::printf("|---:|---|---:|---:|---:|---:|\n");
  for (const std::size_t size : o.sizes) {
    for (const std::string& peer : peers) {
      if (peer == "raw") continue;
      const Agg& a = agg[{size, peer}];
      std::printf("| %zu | %s | %s | %s | %s | %s |\n", size, label(peer), fmt(a.cpuSeq.med, 1).c_str(),
                  fmt(a.cpuBurst.med, 1).c_str(), fmt(a.runsSeq.med, 2).c_str(), fmt(a.runsBurst.med, 2).c_str());
    }
  }

  std::printf("\n## Ratios of the medians (seq, cold, RSS: above 1 is slower or bigger; burst: below 1 is fewer msg/s)\n\n");
  std::printf("| size B | peer | seq ×socat | seq ×raw | burst ×socat | burst ×raw | cold ×socat | cold ×raw | RSS ×socat | RSS ×raw |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::size_t size : o.sizes) {
    const Agg& raw = agg[{size, "raw"}];
    const Agg& socat = agg[{size, "socat"}];
    for (const std::string& peer : peers) {
      const Agg& a = agg[{size, peer}];
      std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", size, label(peer),
                  ratio(a.seq.med, socat.seq.med).c_str(), ratio(a.seq.med, raw.seq.med).c_str(),
                  ratio(a.burst.med, socat.burst.med).c_str(), ratio(a.burst.med, raw.burst.med).c_str(),
                  ratio(a.cold.med, socat.cold.med).c_str(), ratio(a.cold.med, raw.cold.med).c_str(),
                  ratio(a.rss.med, socat.rss.med).c_str(), ratio(a.rss.med, raw.rss.med).c_str());
    }
  }
  std::printf(
      "\nseq: one message at a time, write to whole reply. burst: %d in flight, every reply checked for its id in "
      "order. cold: spawn to first reply frame, one process per message (raw: a fresh client process that "
      "connects). peak RSS: ru_maxrss from wait4 (raw: the one-message client); it cannot be below this driver's "
      "own RSS at fork (Linux keeps the pre-exec high-water mark), see hwm_kib in the runs for the peer's own "
      "peak since exec.\n",
      o.window);
}

// ---------------------------------------------------------------- one-message client

// `--once PORT SIZE ID`: connect, one round trip, '1' on stdout when the reply
// carried the id. The raw peer's cold start.
int runOnce(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto size = static_cast<std::size_t>(std::atol(argv[3]));
  const auto id = static_cast<std::uint64_t>(std::atoll(argv[4]));
  try {
    const int fd = connectLoopback(port);
    writeAll(fd, encode(Wire::lines, size, id));
    Reader reader;
    const bool ok = carriesId(reader.takeBlocking(fd, Wire::lines), id);
    ::close(fd);
    return ::write(STDOUT_FILENO, ok ? "1" : "0", 1) == 1 && ok ? 0 : 1;
  } catch (const Failure&) {
    return 1;
  }
}

// ---------------------------------------------------------------- set-up

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Pins this process (and so all it starts) and sets its nice level; what was done, as text.
std::string placeProcess(const Options& o) {
  std::string note;
  if (!o.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::string& part : splitList(o.cpus)) {
      const std::size_t dash = part.find('-');
      const int lo = parseInt("--cpu", part.substr(0, dash), 0, CPU_SETSIZE - 1);
      const int hi = dash == std::string::npos ? lo : parseInt("--cpu", part.substr(dash + 1), lo, CPU_SETSIZE - 1);
      for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    }
    note += ::sched_setaffinity(0, sizeof set, &set) == 0 ? "pinned to CPU " + o.cpus
                                                         : "pinning to CPU " + o.cpus + " failed (" + std::strerror(errno) + ")";
  } else {
    note += "not pinned";
  }
  if (o.nice) {
    note += ::setpriority(PRIO_PROCESS, 0, *o.nice) == 0
                ? ", nice " + std::to_string(*o.nice)
                : ", nice " + std::to_string(*o.nice) + " not permitted (" + std::strerror(errno) + ")";
  } else {
    note += ", default priority";
  }
  return note;
}

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--once") return runOnce(argc, argv);
  Setup s;
  s.opt = parseOptions(argc, argv);
  Options& o = s.opt;
  s.self = selfPath();
  if (o.hostBin.empty()) o.hostBin = s.self.substr(0, s.self.rfind('/') + 1) + "qf-native-host";
  s.hostBin = findInPath(o.hostBin);
  s.socat = findInPath(o.socat.empty() ? "socat" : o.socat);

  std::vector<std::string> peers;
  std::vector<std::string> skipped;
  for (const std::string& p : o.peers) {
    if (p == "socat" && s.socat.empty()) {
      skipped.push_back("socat (not installed)");
    } else if (p == "host" && s.hostBin.empty()) {
      skipped.push_back("host (" + o.hostBin + " not found)");
    } else if (std::find(peers.begin(), peers.end(), p) == peers.end()) {
      peers.push_back(p);
    }
  }
  if (peers.empty()) usage("no peer can run here");

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART, on purpose
  ::sigaction(SIGALRM, &sa, nullptr);

  const std::string placement = placeProcess(o);
  const std::string loadBefore = loadAverage();
  const double busyBefore = busyPercent(1000);
  const std::string top = topProcesses();

  // Forked after placement, so that they run where everything else does.
  std::optional<qf::bench::EchoServerProcess> lineServerSlot, byteServerSlot;
  try {
    lineServerSlot.emplace(qf::bench::EchoMode::lines, std::chrono::seconds(o.serverSeconds));
    byteServerSlot.emplace(qf::bench::EchoMode::bytes, std::chrono::seconds(o.serverSeconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qf-host-bench: %s\n", e.what());
    return 2;
  }
  qf::bench::EchoServerProcess& lineServer = *lineServerSlot;
  qf::bench::EchoServerProcess& byteServer = *byteServerSlot;
  s.linePort = lineServer.port();
  s.bytePort = byteServer.port();
  const std::vector<pid_t> servers{lineServer.pid(), byteServer.pid()};
  ::setenv("QF_EXT_HOST", "127.0.0.1", 1);
  ::setenv("QF_EXT_PORT", std::to_string(s.linePort).c_str(), 1);

  utsname u{};
  ::uname(&u);
  std::printf("# qf-host-bench %s\n", utcNow().c_str());
  std::printf("# machine: %s %s, %ld CPUs (nproc), %s\n", u.sysname, u.release, ::sysconf(_SC_NPROCESSORS_ONLN),
              cpuModel().c_str());
  std::printf("# %s; host %s; %s\n", placement.c_str(), s.hostBin.empty() ? "-" : s.hostBin.c_str(),
              s.socat.empty() ? "socat -" : socatVersion(s.socat).c_str());
  std::string sizes;
  for (const std::size_t z : o.sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(z);
  std::printf("# sizes %s B; seq %d (+%d warm-up); burst %d, %d in flight; cold %d; %d repetition%s, interleaved\n",
              sizes.c_str(), o.seq, o.warmup, o.burst, o.window, o.cold, o.reps, o.reps > 1 ? "s" : "");
  std::printf("# load average before: %s; CPU busy before (1 s, all processes): %.0f%% of %ld CPUs; top: %s\n",
              loadBefore.c_str(), busyBefore, ::sysconf(_SC_NPROCESSORS_ONLN), top.c_str());
  for (const std::string& skip : skipped) std::printf("# left out: %s\n", skip.c_str());
  std::fflush(stdout);

  std::vector<Result> results;
  const auto started = Clock::now();
  for (int rep = 1; rep <= o.reps; ++rep) {
    for (const std::size_t size : o.sizes) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Result r;
        r.peer = peers[(i + static_cast<std::size_t>(rep) - 1) % peers.size()];
        r.size = size;
        r.rep = rep;
        const LoadSnapshot before = loadSnapshot(servers);
        try {
          if (r.peer == "raw") {
            runRaw(s, r);
          } else {
            runStdioPeer(s, r);
          }
        } catch (const Failure& e) {
          r.error = e.what();
          for (char& ch : r.error) {
            if (ch == ' ') ch = '_';
          }
        }
        r.foreignPct = foreignPercent(before, loadSnapshot(servers));
        printDetail(r);
        results.push_back(r);
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  double foreignSum = 0, foreignMax = 0;
  for (const Result& r : results) {
    foreignSum += r.foreignPct;
    foreignMax = std::max(foreignMax, r.foreignPct);
  }
  lineServer.stop();
  byteServer.stop();
  std::printf("# load average after: %s; %.0f s of runs; CPU used by others during the runs: mean %.0f%%, max %.0f%% of all CPUs\n",
              loadAverage().c_str(), wall, foreignSum / static_cast<double>(results.size()), foreignMax);

  printTables(o, peers, results);
  long bad = 0;
  bool failed = false;
  for (const Result& r : results) {
    bad += r.bad;
    failed = failed || !r.error.empty();
  }
  return bad > 0 || failed ? 1 : 0;
}
