// A small native-messaging client, for trying a host by hand: runs the host
// command given, sends each JSON line read from stdin as one frame, and prints
// each reply frame as one JSON line, as a browser would exchange them.
//
//   qf-nm-client HOST [ARGS...] < messages.jsonl
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST [ARGS...] < messages.jsonl\n", argv[0]);
    return 2;
  }
  int toHost[2], fromHost[2];
  if (::pipe(toHost) != 0 || ::pipe(fromHost) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toHost[0], STDIN_FILENO);
    ::dup2(fromHost[1], STDOUT_FILENO);
    ::close(toHost[0]), ::close(toHost[1]), ::close(fromHost[0]), ::close(fromHost[1]);
    ::execvp(argv[1], argv + 1);
    std::perror("exec");
    ::_exit(127);
  }
  ::close(toHost[0]);
  ::close(fromHost[1]);

  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto length = static_cast<std::uint32_t>(line.size());
    if (!writeAll(toHost[1], reinterpret_cast<const char*>(&length), sizeof length) ||
        !writeAll(toHost[1], line.data(), line.size())) {
      status = 1;
      break;
    }
    std::uint32_t replyLength = 0;
    if (!readAll(fromHost[0], reinterpret_cast<char*>(&replyLength), sizeof replyLength)) {
      status = 1;
      break;
    }
    std::string reply(replyLength, '\0');
    if (!readAll(fromHost[0], reply.data(), reply.size())) {
      status = 1;
      break;
    }
    std::cout << reply << std::endl;
  }
  ::close(toHost[1]);
  int hostStatus = 0;
  ::waitpid(pid, &hostStatus, 0);
  return status;
}
