#include "host/install/install_check.h"

#include <string>
#include <string_view>

#include "host/install/browser_check.h"
#include "host/install/check_fixes.h"
#include "host/install/check_table.h"
#include "host/install/server_probe.h"
#include "platform/host_system.h"
#include "platform/peer_owner.h"
#include "platform/process_settings.h"

namespace qf {

namespace {

// A package build sets the ids its manifests were written with,
// space-separated (debian/rules); --check shows them, whatever the manifests
// hold now.
#ifndef QF_PACKAGE_EXTENSIONS
#define QF_PACKAGE_EXTENSIONS ""
#endif
constexpr std::string_view kPackageExtensions = QF_PACKAGE_EXTENSIONS;

// "a b c" as "a, b, c".
std::string listed(std::string_view ids) {
  std::string text;
  for (char ch : ids) text += ch == ' ' ? std::string(", ") : std::string(1, ch);
  return text;
}

// A line added to the user's settings file, as a command.
std::string addSetting(const std::string& file, const std::string& line) { return addSettingFix(file, line); }

CheckRow serverRow(const InstallCheckSetup& setup) {
  const std::string address = setup.server.host + ":" + std::to_string(setup.server.port);
  const ServerProbe probe = probeServer(setup.server);
  CheckRow server{"server", "-", address, probe.answered ? "answering" : "NOT ANSWERING", {}, {}};
  if (probe.answered) return server;
  if (probe.cause == ConnectCause::untrustedListener && probe.listenerOwner) {
    const std::optional<std::string> name = userNameOf(*probe.listenerOwner);
    server.state = "NOT TRUSTED";
    server.problems.push_back(
        withFix("a process of " + describeUser(*probe.listenerOwner) +
                    " listens there, and the host trusts only your own and " + systemAccountWord(kHostSystem) +
                    "'s servers unless " + kServerUserVariable + " names another user",
                addSetting(setup.userSettingsFile,
                           std::string(kServerUserVariable) + "=" + name.value_or(probe.listenerOwner->text()))));
  } else if (probe.cause == ConnectCause::untrustedListener || probe.cause == ConnectCause::unknownListener) {
    server.state = "NOT TRUSTED";
    server.problems.push_back(withFix(std::string("something listens there whose user the ") +
                                          (kHostSystem == HostSystem::windows ? "system" : "kernel") +
                                          " does not tell, so the host does not trust it",
                                      "run the companion as yourself, at another address: " +
                                          addSetting(setup.userSettingsFile, std::string(kPortVariable) + "=PORT")));
  } else {
    server.problems.push_back(withFix(
        probe.detail + "; " + kHostVariable + " and " + kPortVariable + " choose the address (see the settings above)",
        "start the companion at " + address +
            ", or name where it listens: " + addSetting(setup.userSettingsFile, std::string(kPortVariable) + "=PORT")));
  }
  return server;
}

}  // namespace

InstallCheckSetup InstallCheckSetup::forEnvironment(const ProcessEnvironment& environment, const Settings& settings,
                                                    std::string checker) {
  InstallCheckSetup setup;
  setup.browsers.machine = MachinePaths::forEnvironment(environment);
  setup.browsers.checker = std::move(checker);
  setup.server = readRelayConfig(settings);
  const std::vector<std::string> files = settingsFilePaths(environment);
  if (files.size() > 1) setup.userSettingsFile = files.front();
  return setup;
}

int runInstallCheck(const InstallCheckSetup& setup, std::string& out) {
  BrowserCheck browsers = checkBrowsers(setup.browsers);
  std::vector<CheckRow> rows = std::move(browsers.rows);
  std::size_t problems = browsers.problems;

  if (!kPackageExtensions.empty()) {
    rows.push_back({"package", "system", kPackageBinary, "built for " + listed(kPackageExtensions), {}, {}});
  }
  rows.push_back(serverRow(setup));
  problems += rows.back().problems.size();
  // Where the system names no socket's owner (wine), the host cannot tell its
  // companion's listener from another user's program, and serves all the same.
  if (!socketOwnersNamed()) {
    rows.push_back({"owner check",
                    "-",
                    "the companion's owner",
                    "unavailable",
                    {},
                    {"this system does not say who owns a socket: a listener of another user on the companion's "
                     "port would get the messages"}});
  }

  out += std::string(kHostName) + " install check\n";
  appendCheckTable({"browser", "where", "manifest", "state"}, rows, out);
  if (!browsers.anyManifest) {
    ++problems;
    out += "No browser has a manifest for " + std::string(kHostName) + std::string(kFixMark) + browsers.firstInstall +
           "\n";
  }
  out += problems == 0 ? "Everything is in place.\n"
                       : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found.\n";
  return problems == 0 ? 0 : 1;
}

}  // namespace qf
