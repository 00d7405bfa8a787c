#include "host/install_check.h"

#include <algorithm>

#include "host/browser_check.h"
#include "host/server_probe.h"

namespace qf {

namespace {

using Row = CheckRow;

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

InstallCheckSetup InstallCheckSetup::forEnvironment(const ProcessEnvironment& environment, const Settings& settings) {
  return {MachinePaths::forEnvironment(environment), readRelayConfig(settings)};
}

int runInstallCheck(const InstallCheckSetup& setup, std::string& out) {
  std::vector<Row> rows;
  std::size_t problems = 0;
  bool anyManifest = false;

  BrowserCheck browsers = checkBrowsers(setup.machine);
  rows = std::move(browsers.rows);
  problems += browsers.problems;
  anyManifest = browsers.anyManifest;

  const std::string address = setup.server.host + ":" + std::to_string(setup.server.port);
  const ServerProbe probe = probeServer(setup.server);
  Row server{"server", "-", address, probe.answered ? "answering" : "NOT ANSWERING", {}};
  if (!probe.answered) {
    server.problems.push_back(probe.detail + "; " + kHostVariable + " and " + kPortVariable +
                              " choose the address (see the settings above)");
  }
  problems += server.problems.size();
  rows.push_back(std::move(server));

  std::size_t widths[3] = {7, 5, 0};
  for (const auto& r : rows) {
    widths[0] = std::max(widths[0], r.browser.size());
    widths[1] = std::max(widths[1], r.where.size());
    widths[2] = std::max(widths[2], r.what.size());
  }
  out += std::string(kHostName) + " install check\n";
  out += padded("browser", widths[0]) + "  " + padded("where", widths[1]) + "  " + padded("manifest", widths[2]) +
         "  state\n";
  for (const auto& r : rows) {
    out += padded(r.browser, widths[0]) + "  " + padded(r.where, widths[1]) + "  " + padded(r.what, widths[2]) + "  " +
           r.state + "\n";
    for (const auto& p : r.problems) out += "    - " + p + "\n";
  }
  if (!anyManifest) {
    ++problems;
    out += "No browser has a manifest for " + std::string(kHostName) + ": install it with scripts/install-host.\n";
  }
  out += problems == 0 ? "Everything is in place.\n"
                       : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found.\n";
  return problems == 0 ? 0 : 1;
}

}  // namespace qf
