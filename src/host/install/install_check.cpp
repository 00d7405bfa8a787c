#include "host/install/install_check.h"

#include <string>
#include <string_view>

#include "host/install/browser_check.h"
#include "host/install/check_table.h"
#include "host/install/server_probe.h"
#include "platform/peer_owner.h"

namespace qf {

namespace {

// A package build sets the ids its manifests were written with,
// space-separated (debian/rules); --check shows them, whatever the manifests
// hold now.
#ifndef QF_PACKAGE_EXTENSIONS
#define QF_PACKAGE_EXTENSIONS ""
#endif
constexpr std::string_view kPackageExtensions = QF_PACKAGE_EXTENSIONS;
constexpr const char* kPackageBinary = "/usr/lib/qf-native-host/qf-native-host";

// "a b c" as "a, b, c".
std::string listed(std::string_view ids) {
  std::string text;
  for (char ch : ids) text += ch == ' ' ? std::string(", ") : std::string(1, ch);
  return text;
}

}  // namespace

InstallCheckSetup InstallCheckSetup::forEnvironment(const ProcessEnvironment& environment, const Settings& settings) {
  return {MachinePaths::forEnvironment(environment), readRelayConfig(settings)};
}

int runInstallCheck(const InstallCheckSetup& setup, std::string& out) {
  std::vector<CheckRow> rows;
  std::size_t problems = 0;
  bool anyManifest = false;

  BrowserCheck browsers = checkBrowsers(setup.machine);
  rows = std::move(browsers.rows);
  problems += browsers.problems;
  anyManifest = browsers.anyManifest;
  if (!kPackageExtensions.empty()) {
    rows.push_back({"package", "system", kPackageBinary, "built for " + listed(kPackageExtensions), {}});
  }

  const std::string address = setup.server.host + ":" + std::to_string(setup.server.port);
  const ServerProbe probe = probeServer(setup.server);
  CheckRow server{"server", "-", address, probe.answered ? "answering" : "NOT ANSWERING", {}};
  if (!probe.answered) {
    server.problems.push_back(probe.detail + "; " + kHostVariable + " and " + kPortVariable +
                              " choose the address (see the settings above)");
  }
  problems += server.problems.size();
  rows.push_back(std::move(server));
  // Where the system names no socket's owner (wine), the host cannot tell its
  // companion's listener from another user's program, and serves all the same.
  if (!socketOwnersNamed()) {
    rows.push_back({"owner check",
                    "-",
                    "the companion's owner",
                    "unavailable",
                    {"this system does not say who owns a socket: a listener of another user on the companion's "
                     "port would get the messages"}});
  }

  out += std::string(kHostName) + " install check\n";
  appendCheckTable({"browser", "where", "manifest", "state"}, rows, out);
  if (!anyManifest) {
    ++problems;
    out += "No browser has a manifest for " + std::string(kHostName) + ": install it with scripts/install-host.\n";
  }
  out += problems == 0 ? "Everything is in place.\n"
                       : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found.\n";
  return problems == 0 ? 0 : 1;
}

}  // namespace qf
