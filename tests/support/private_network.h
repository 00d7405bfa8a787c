#pragma once

#include <string>
#include <vector>

namespace qf::testing {

// A network of a test's own, for tests that need this machine to have an
// address besides loopback, or names of their own: the test runs a second
// time, in a child process inside a network namespace made for it (and a
// mount namespace when it names hosts), where `lo` is up with 127.0.0.1, ::1
// and `addresses`, and /etc/hosts holds `hosts`, the only source of names
// then (a name it lacks is not found, rather than asked of a name server
// that cannot be reached from there). Nothing sent there can reach
// this machine's interfaces or its other processes' ports. Making the
// namespaces needs root (tests run as root in CI); see QF_IN_PRIVATE_NETWORK.
struct PrivateNetwork {
  std::vector<std::string> addresses;  // IPv4, each added to `lo` alone (/32)
  std::string hosts;                   // the namespace's /etc/hosts; empty: the machine's
};

// Inside the private network, in the test's second run: true, and the test
// goes on. Outside: runs the test there, makes that run's outcome this test's
// (passed, failed with its output, or skipped), and returns false. When no
// such network can be made here, fails the test under CI (the CI variable
// set), where a suite that cannot run is a failure, and skips it elsewhere.
bool insidePrivateNetwork(const PrivateNetwork& network);

}  // namespace qf::testing

// At the top of a test body: the rest of the test runs inside the network
// that the braces given make, as in QF_IN_PRIVATE_NETWORK({{"10.213.0.1"}, ""}).
#define QF_IN_PRIVATE_NETWORK(...) \
  if (!::qf::testing::insidePrivateNetwork(::qf::testing::PrivateNetwork __VA_ARGS__)) return
