#include "support/fake_companion.h"

#include <cerrno>
#include <stdexcept>

namespace qf::testing {

namespace {

using namespace std::chrono_literals;

// Waits for `fd` to become readable or the wake descriptor to fire.
enum class Ready { data, wake, timeout };
Ready waitReadable(SocketHandle fd, SocketHandle wake, int timeoutMs) {
  pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
  const unsigned count = fd != kNoSocketHandle ? 2 : 1;
  for (;;) {
    const int r = pollSockets(fds, count, timeoutMs);
    if (r < 0 && interrupted()) continue;
    if (r <= 0) return Ready::timeout;
    if (fds[0].revents != 0) return Ready::wake;
    return Ready::data;
  }
}

}  // namespace

FakeCompanion::FakeCompanion(Script defaultScript) : defaultScript_(std::move(defaultScript)) {
  listen();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCompanion::~FakeCompanion() { stop(); }

void FakeCompanion::listen() { listener_.emplace(reservation_.port(), true); }

void FakeCompanion::pushScript(Script script) {
  MutexLock g(mutex_);
  queue_.push_back(std::move(script));
}

void FakeCompanion::setDefaultScript(Script script) {
  MutexLock g(mutex_);
  defaultScript_ = std::move(script);
}

bool FakeCompanion::stopping() {
  MutexLock g(mutex_);
  return stopping_;
}

void FakeCompanion::stop() {
  {
    MutexLock g(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.wake();
  {
    // Ends writes blocked on a client that reads nothing. A descriptor leaves
    // open_ before it is closed, so none of these can have been reused.
    MutexLock g(mutex_);
    for (const SocketHandle fd : open_) ::shutdown(fd, kShutBoth);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  listener_.reset();
  // No new server thread can start once the acceptor has ended.
  std::vector<std::thread> servers;
  {
    MutexLock g(mutex_);
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
}

void FakeCompanion::restart() {
  {
    MutexLock g(mutex_);
    if (!stopping_) return;
  }
  wake_.drain();
  listen();
  {
    MutexLock g(mutex_);
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void FakeCompanion::acceptLoop() {
  for (;;) {
    if (waitReadable(listener_->fd(), wake_.handle(), -1) != Ready::data) return;
#ifdef _WIN32
    const SocketHandle fd = ::accept(listener_->fd(), nullptr, nullptr);
#else
    const SocketHandle fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd == kNoSocketHandle) continue;
    MutexLock g(mutex_);
    open_.insert(fd);
    const std::size_t index = records_.size();
    records_.emplace_back();
    Script script;
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    } else {
      script = defaultScript_;
    }
    servers_.emplace_back([this, s = Socket(fd), index, script = std::move(script)]() mutable {
      serve(std::move(s), index, std::move(script));
    });
    changed_.notify_all();
  }
}

void FakeCompanion::closeConnection(Socket& socket, bool reset) {
  if (!socket.valid()) return;
  {
    MutexLock g(mutex_);
    open_.erase(socket.fd());
  }
  if (reset) socket.setLingerZero();
  socket.close();
}

void FakeCompanion::serve(Socket socket, std::size_t index, Script script) {
  serveLines(socket, index, script);
  closeConnection(socket, false);
}

void FakeCompanion::serveLines(Socket& socket, std::size_t index, const Script& script) {
  std::string pending;
  std::size_t lineIndex = 0;
  std::vector<char> buf(std::size_t{1} << 20);  // a long line comes in few reads
  for (;;) {
    if (waitReadable(socket.fd(), wake_.handle(), -1) != Ready::data) return;
    std::ptrdiff_t n;
    do {
      n = ::recv(socket.fd(), buf.data(), static_cast<int>(buf.size()), 0);
    } while (n < 0 && interrupted());
    if (n <= 0) {
      noteClientClose(index);
      return;
    }
    // Only the bytes just read can hold a new line end: searching the whole
    // of a long unfinished line again at every read would make the server
    // slower with each read, quadratically, and a long line late for the
    // client's reply wait on a busy machine.
    std::size_t searchFrom = pending.size();
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    std::size_t lineStart = 0;
    for (std::size_t lf; (lf = pending.find('\n', searchFrom)) != std::string::npos; searchFrom = lineStart) {
      complete.push_back(pending.substr(lineStart, lf - lineStart));
      lineStart = lf + 1;
    }
    pending.erase(0, lineStart);
    {
      MutexLock g(mutex_);
      records_[index].bytes += static_cast<std::size_t>(n);
      for (const std::string& line : complete) {
        records_[index].lines.push_back(line);
        allLines_.push_back(line);
      }
      changed_.notify_all();
    }
    for (const std::string& line : complete) {
      if (!perform(socket, index, script ? script(line, lineIndex++) : Response())) return;
    }
  }
}

bool FakeCompanion::perform(Socket& socket, std::size_t index, const Response& response) {
  for (const Response::Step& step : response.steps()) {
    switch (step.kind) {
      case Response::Step::Kind::write:
        if (!socket.writeAll(step.bytes)) {
          // The client hung up before the server finished writing, which on a
          // busy machine happens whenever this thread runs late; a write
          // failed by stop() is the server's own doing.
          if (!stopping()) noteClientClose(index);
          return false;
        }
        break;
      case Response::Step::Kind::pause:
        if (!pauseFor(step.duration)) return false;
        break;
      case Response::Step::Kind::waitFor:
        if (!step.gate->wait([this] { return stopping(); }, 30s)) return false;
        break;
      case Response::Step::Kind::open: step.gate->open(); break;
      case Response::Step::Kind::close: closeConnection(socket, false); return false;
      case Response::Step::Kind::reset: closeConnection(socket, true); return false;
    }
  }
  return true;
}

void FakeCompanion::noteClientClose(std::size_t index) {
  MutexLock g(mutex_);
  records_[index].closedByClient = true;
  changed_.notify_all();
}

bool FakeCompanion::pauseFor(std::chrono::milliseconds duration) {
  return waitReadable(kNoSocketHandle, wake_.handle(), static_cast<int>(duration.count())) == Ready::timeout;
}

std::size_t FakeCompanion::connectionCount() {
  MutexLock g(mutex_);
  return records_.size();
}

std::size_t FakeCompanion::bytesReceived(std::size_t connection) {
  MutexLock g(mutex_);
  return connection < records_.size() ? records_[connection].bytes : 0;
}

std::vector<std::string> FakeCompanion::lines(std::size_t connection) {
  MutexLock g(mutex_);
  return connection < records_.size() ? records_[connection].lines : std::vector<std::string>{};
}

std::vector<std::string> FakeCompanion::allLines() {
  MutexLock g(mutex_);
  return allLines_;
}

bool FakeCompanion::closedByClient(std::size_t connection) {
  MutexLock g(mutex_);
  return connection < records_.size() && records_[connection].closedByClient;
}

bool FakeCompanion::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  UniqueMutexLock g(mutex_);
  return changed_.wait_for(g.native(), timeout, [&]() REQUIRES(mutex_) { return records_.size() >= count; });
}

bool FakeCompanion::waitForLines(std::size_t connection, std::size_t count, std::chrono::milliseconds timeout) {
  UniqueMutexLock g(mutex_);
  return changed_.wait_for(g.native(), timeout, [&]() REQUIRES(mutex_) {
    return connection < records_.size() && records_[connection].lines.size() >= count;
  });
}

bool FakeCompanion::waitForClientClose(std::size_t connection, std::chrono::milliseconds timeout) {
  UniqueMutexLock g(mutex_);
  return changed_.wait_for(g.native(), timeout, [&]() REQUIRES(mutex_) {
    return connection < records_.size() && records_[connection].closedByClient;
  });
}

}  // namespace qf::testing
