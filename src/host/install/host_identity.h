#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace qf {

// Whether the program a manifest names is a qf-native-host: a file can exist
// and be executable and still be another program (/bin/cat), which a
// browser would start and talk to in vain. It is asked as a person would ask
// it, `PROGRAM --version`, with no shell between, stdin empty and stderr
// discarded, and given a short while to answer.
struct HostIdentity {
  bool isHost = false;  // it answered "qf-native-host VERSION"
  std::string version;  // that VERSION
  std::string problem;  // when it is not: what it did instead, for a person
};

// The time a program gets to answer --version.
inline constexpr std::chrono::milliseconds kIdentityWait{5000};
// The most of its output that is read for the answer.
inline constexpr std::size_t kMaxVersionAnswer = 4096;

// Runs `program --version` and judges the first line it writes. Blocks for at
// most `wait` (then the program is killed); safe from any thread.
HostIdentity identifyHost(const std::string& program, std::chrono::milliseconds wait = kIdentityWait);

// What identifies a manifest's binary; tests give one of their own.
using IdentifyHost = std::function<HostIdentity(const std::string& program)>;

// The answer of `program --version` judged: "qf-native-host VERSION" and a
// line feed, nothing else on its first line.
HostIdentity judgeVersionAnswer(const std::string& answer);

// The output of `program --version` as it was read, judged: `ended` when the
// program closed its output; nothing read and no end within `wait` is a
// program that did not answer.
HostIdentity judgeVersionOutput(const std::string& output, bool ended, std::chrono::milliseconds wait);

}  // namespace qf
