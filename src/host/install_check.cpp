#include "host/install_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "host/server_probe.h"

namespace qf {

namespace {

struct Row {
  std::string browser;
  std::string where;
  std::string what;
  std::string state;
  std::vector<std::string> problems;
};

// The manifest's text; nothing (and a problem) when it cannot be read.
std::optional<std::string> readManifest(const std::string& file, std::vector<std::string>& problems) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problems.push_back(std::string("cannot be read: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problems.push_back(std::string("cannot be read: ") + std::strerror(errno));
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Row manifestRow(const ManifestLocation& location) {
  Row row{location.browser, location.system ? "system" : "user", location.file, "", {}};
  if (const auto text = readManifest(location.file, row.problems)) {
    const ManifestFindings found = examineManifest(*text, location.family);
    row.problems = found.problems;
    if (row.problems.empty()) {
      // The ids, so that a browser's "forbidden" can be matched against them.
      row.state = "ok: runs " + found.path + " for ";
      for (std::size_t i = 0; i < found.allowed.size(); ++i) row.state += (i > 0 ? ", " : "") + found.allowed[i];
    }
  }
  if (!row.problems.empty()) row.state = "BROKEN";
  return row;
}

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

}  // namespace

InstallCheckSetup InstallCheckSetup::forEnvironment(const ProcessEnvironment& environment, const Settings& settings) {
  return {manifestLocations(environment), readRelayConfig(settings)};
}

int runInstallCheck(const InstallCheckSetup& setup, std::string& out) {
  std::vector<Row> rows;
  std::size_t problems = 0;
  bool anyManifest = false;

  // Browsers in the order of their locations; one row for a browser with none.
  std::vector<std::string> browsers;
  for (const auto& l : setup.locations) {
    if (std::find(browsers.begin(), browsers.end(), l.browser) == browsers.end()) browsers.push_back(l.browser);
  }
  for (const auto& browser : browsers) {
    bool found = false;
    for (const auto& location : setup.locations) {
      if (location.browser != browser) continue;
      struct stat st {};
      // lstat: a dangling link is a manifest the browser cannot read, not an absent one.
      if (::lstat(location.file.c_str(), &st) != 0) continue;
      found = true;
      rows.push_back(manifestRow(location));
      problems += rows.back().problems.size();
    }
    if (!found) rows.push_back({browser, "-", "no manifest", "not installed", {}});
    anyManifest = anyManifest || found;
  }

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
