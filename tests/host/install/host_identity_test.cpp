// Whether the program a manifest names is a qf-native-host: asked --version,
// as a person would ask it.
#include "host/install/host_identity.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

TEST(HostIdentityTest, OnlyTheHostsOwnAnswerToVersionIsAHost) {
  struct Case {
    std::string answer;
    std::string version;  // empty: no host
    std::string problem;
  };
  const Case cases[] = {
      {"qf-native-host 1.0.0\n", "1.0.0", ""},
      {"qf-native-host 1.2.0~rc1+deb12u1\nmore lines\n", "1.2.0~rc1+deb12u1", ""},
      {"qf-native-host 1.0.0", "", "it said 'qf-native-host 1.0.0'"},  // a line cut short: no answer of the host's
      {"qf-native-host\n", "", "it said 'qf-native-host'"},
      {"qf-native-host 1.0.0 (patched)\n", "", "it said 'qf-native-host 1.0.0 (patched)'"},
      {"other qf-native-host 1.0.0\n", "", "it said 'other qf-native-host 1.0.0'"},
      {"cat (GNU coreutils) 9.1\nCopyright\n", "", "it said 'cat (GNU coreutils) 9.1'"},
      {"\x1b[31mred\n", "", "it said '\\x1b[31mred'"},
      {"", "", "it said nothing"},
  };
  for (const Case& c : cases) {
    const HostIdentity id = judgeVersionAnswer(c.answer);
    EXPECT_EQ(id.isHost, !c.version.empty()) << c.answer;
    EXPECT_EQ(id.version, c.version) << c.answer;
    EXPECT_EQ(id.problem, c.problem.empty() ? "" : "it is no qf-native-host: asked --version, " + c.problem)
        << c.answer;
  }
}

// What was read when the reading stopped: only silence to the end of the
// wait is a program that did not answer; what it wrote, even cut short by
// the time, is judged as its answer.
TEST(HostIdentityTest, OnlySilenceUntilTheTimeIsUpIsNoAnswer) {
  struct Case {
    std::string output;
    bool ended;  // it closed its output
    std::chrono::milliseconds wait;
    std::string problem;  // empty: a host
  };
  const Case cases[] = {
      {"", false, 300ms, "it did not answer within 0.3 s"},
      {"", false, kIdentityWait, "it did not answer within 5.0 s"},
      {"", true, 300ms, "it said nothing"},
      {"qf-native-host 1.0.0\n", false, 300ms, ""},
      {"qf-native-host 1.0", false, 300ms, "it said 'qf-native-host 1.0'"},
  };
  for (const Case& c : cases) {
    const HostIdentity id = judgeVersionOutput(c.output, c.ended, c.wait);
    EXPECT_EQ(id.isHost, c.problem.empty()) << c.output << " ended " << c.ended;
    EXPECT_EQ(id.problem, c.problem.empty() ? "" : "it is no qf-native-host: asked --version, " + c.problem)
        << c.output << " ended " << c.ended;
  }
}

TEST(HostIdentityTest, AsksTheProgramItselfWithoutAShell) {
  TempFolder folder;
  const std::string pidFile = folder.at("pid");
  struct Case {
    const char* what;
    std::string program;
    std::string problem;                   // a part of it; empty: a host
    std::chrono::milliseconds wait = 60s;  // a program that answers is not waited for
  };
  const Case cases[] = {
      {"this project's host", QF_HOST_BINARY, ""},
      {"another program", "/bin/cat", "it said 'cat (GNU coreutils)"},
      {"a program that says nothing", folder.write("quiet", "#!/bin/sh\necho oops >&2\nexit 1\n", 0755),
       "it said nothing"},
      {"a program that never answers",
       folder.write("stuck", "#!/bin/sh\necho $$ >" + pidFile + "\nexec sleep 600\n", 0755),
       "it did not answer within 0.3 s", 300ms},
      {"a file that cannot be run", folder.write("plain", "qf-native-host 1.0.0\n", 0644),
       "it cannot be started: Permission denied"},
      {"a path with a space and a quote, taken as it is",
       folder.write("it's here", "#!/bin/sh\necho 'qf-native-host 9.9'\n", 0755), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HostIdentity id = identifyHost(c.program, c.wait);
    if (c.problem.empty()) {
      EXPECT_TRUE(id.isHost) << id.problem;
      EXPECT_FALSE(id.version.empty());
    } else {
      EXPECT_FALSE(id.isHost);
      EXPECT_NE(id.problem.find(c.problem), std::string::npos) << id.problem;
    }
  }
  EXPECT_EQ(identifyHost(QF_HOST_BINARY, 60s).version, QF_PROJECT_VERSION);
  // The program that never answered is not left running (when it got as far
  // as saying who it was before it was ended).
  std::ifstream in(pidFile);
  pid_t stuck = 0;
  if (in >> stuck) {
    EXPECT_EQ(::kill(stuck, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace qf
