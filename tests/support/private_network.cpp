#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

extern char** environ;

namespace qf::testing {

namespace {

// Names the test that runs inside; set only in the child's environment.
constexpr const char* kInsideVariable = "QF_PRIVATE_NETWORK";
// The child's exit status when it could not make the network; what it wrote
// before then says why.
constexpr int kCannotMake = 86;
constexpr const char* kCannotMakeMark = "private network: ";
// The most the second run may take, its own bounded waits included.
constexpr std::chrono::seconds kRunLimit{180};

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

// Everything the child needs, made before fork: after it, the child (a copy
// of a process that may have threads) makes system calls only.
struct ChildPlan {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string hostsFile;  // bound over /etc/hosts, when not empty
  std::string emptyFile;  // bound over /etc/gai.conf, so the resolver orders addresses by its defaults
  bool hasGaiConf = false;
  std::string nsswitchFile;      // bound over /etc/nsswitch.conf: names from the hosts file alone; empty: none
  std::vector<ifreq> addresses;  // "lo:N" with its address
  std::vector<ifreq> netmasks;   // the same, with 255.255.255.255
};

// Async-signal-safe: writes a string literal and a number.
void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }
void sayNumber(int fd, int n) {
  char digits[16];
  int at = sizeof digits;
  unsigned u = n < 0 ? 0u : static_cast<unsigned>(n);
  do {
    digits[--at] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && at > 0);
  (void)!::write(fd, digits + at, sizeof digits - static_cast<unsigned>(at));
}

[[noreturn]] void cannotMake(const char* what) {
  const int error = errno;
  say(2, kCannotMakeMark);
  say(2, what);
  say(2, " failed, errno ");
  sayNumber(2, error);
  say(2, "\n");
  ::_exit(kCannotMake);
}

// In the forked child: makes the namespaces and enters the second run.
[[noreturn]] void runChild(ChildPlan& plan, std::vector<char*>& argv, std::vector<char*>& envp) {
  const bool names = !plan.hostsFile.empty();
  if (::unshare(CLONE_NEWNET | (names ? CLONE_NEWNS : 0)) != 0) cannotMake("unshare");
  if (names) {
    // Private first, so that nothing bound here shows in the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) cannotMake("making mounts private");
    if (::mount(plan.hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) cannotMake("binding /etc/hosts");
    if (plan.hasGaiConf && ::mount(plan.emptyFile.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0) {
      cannotMake("binding /etc/gai.conf");
    }
    if (!plan.nsswitchFile.empty() &&
        ::mount(plan.nsswitchFile.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      cannotMake("binding /etc/nsswitch.conf");
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) cannotMake("socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) cannotMake("reading lo's flags");
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) cannotMake("bringing lo up");
  for (std::size_t i = 0; i < plan.addresses.size(); ++i) {
    if (::ioctl(fd, SIOCSIFADDR, &plan.addresses[i]) != 0) cannotMake("adding an address to lo");
    if (::ioctl(fd, SIOCSIFNETMASK, &plan.netmasks[i]) != 0) cannotMake("setting the address's netmask");
  }
  ::close(fd);
  ::execve(plan.executable.c_str(), argv.data(), envp.data());
  cannotMake("execve");
}

// A copy of the machine's /etc/nsswitch.conf in `folder` whose names come
// from the hosts file alone, as its path; empty when the machine has none.
// Other databases (users, groups) stay as they are.
std::string hostsFromFileAlone(const TempFolder& folder) {
  std::ifstream in("/etc/nsswitch.conf");
  if (!in) return "";
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line.rfind("hosts:", 0) == 0 ? "hosts: files" : line;
    text += "\n";
  }
  return folder.write("nsswitch.conf", text);
}

// How the second run went.
struct Run {
  enum class Outcome { passed, failed, skipped, cannotMake };
  Outcome outcome = Outcome::failed;
  std::string output;
};

Run runInside(const PrivateNetwork& network, const std::string& test) {
  TempFolder folder;
  ChildPlan plan;
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {Run::Outcome::cannotMake, "cannot find this test program (/proc/self/exe)"};
  plan.executable.assign(path, static_cast<std::size_t>(n));
  plan.arguments = {plan.executable, "--gtest_filter=" + test};
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string entry = *v;
    // The second run runs this one test, whatever shard this one is in.
    if (entry.rfind(std::string(kInsideVariable) + "=", 0) == 0 || entry.rfind("GTEST_SHARD_", 0) == 0 ||
        entry.rfind("GTEST_TOTAL_SHARDS=", 0) == 0) {
      continue;
    }
    plan.environment.push_back(entry);
  }
  plan.environment.push_back(std::string(kInsideVariable) + "=" + test);
  if (!network.hosts.empty()) {
    plan.hostsFile = folder.write("hosts", network.hosts);
    plan.emptyFile = folder.write("gai.conf", "");
    plan.hasGaiConf = ::access("/etc/gai.conf", F_OK) == 0;
    plan.nsswitchFile = hostsFromFileAlone(folder);
  }
  for (std::size_t i = 0; i < network.addresses.size(); ++i) {
    ifreq address{};
    const std::string label = "lo:" + std::to_string(i + 1);
    std::strncpy(address.ifr_name, label.c_str(), IFNAMSIZ - 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, network.addresses[i].c_str(), &in.sin_addr) != 1) {
      return {Run::Outcome::failed, "not an IPv4 address: " + network.addresses[i]};
    }
    std::memcpy(&address.ifr_addr, &in, sizeof in);
    ifreq netmask = address;
    in.sin_addr.s_addr = INADDR_NONE;  // 255.255.255.255
    std::memcpy(&netmask.ifr_netmask, &in, sizeof in);
    plan.addresses.push_back(address);
    plan.netmasks.push_back(netmask);
  }
  std::vector<char*> argv;
  for (std::string& a : plan.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : plan.environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return {Run::Outcome::failed, "pipe2 failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    runChild(plan, argv, envp);
  }
  ::close(output[1]);
  if (pid < 0) {
    ::close(output[0]);
    return {Run::Outcome::failed, "fork failed"};
  }

  Run run;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{output[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child and what it started have let go of the pipe
    run.output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    run.output += "\n(the run inside the private network took longer than its limit and was stopped)";
    return run;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kCannotMake && run.output.find(kCannotMakeMark) != std::string::npos) {
    run.outcome = Run::Outcome::cannotMake;
  } else if (code == 0 && run.output.find("[  PASSED  ] 1 test.") != std::string::npos) {
    run.outcome = Run::Outcome::passed;
  } else if (code == 0 && run.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    run.outcome = Run::Outcome::skipped;
  }
  return run;
}

void report(const Run& run) {
  switch (run.outcome) {
    case Run::Outcome::passed: return;
    case Run::Outcome::failed: ADD_FAILURE() << "inside its private network:\n" << run.output; return;
    case Run::Outcome::skipped: GTEST_SKIP() << "inside its private network:\n" << run.output;
    case Run::Outcome::cannotMake:
      if (std::getenv("CI") != nullptr) {
        FAIL() << run.output << "(CI runs every suite; this test needs a network namespace of its own)";
      }
      GTEST_SKIP() << "no private network here: " << run.output;
  }
}

}  // namespace

bool insidePrivateNetwork(const PrivateNetwork& network) {
  const std::string test = currentTestName();
  const char* inside = std::getenv(kInsideVariable);
  if (inside != nullptr && test == inside) return true;
  report(runInside(network, test));
  return false;
}

}  // namespace qf::testing
