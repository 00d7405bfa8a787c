#include "host/install/install_paths.h"

#include <algorithm>
#include <filesystem>

#include "platform/utf8.h"

namespace qf {

namespace {

constexpr const char* kBinaryName = "qf-native-host";

}  // namespace

std::optional<std::string> cleanPath(const std::string& path, const std::string& workingFolder, const char* what,
                                     std::string& err) {
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    err = std::string(what) + " contains control characters";
    return std::nullopt;
  }
  if (!isValidUtf8(path)) {
    err = std::string(what) + " is not valid UTF-8";
    return std::nullopt;
  }
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(workingFolder) / p;
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::optional<InstallPaths> settleInstallPaths(const InstallRequest& request, const InstallContext& context,
                                               std::string& err) {
  InstallPaths paths;
  if (!request.destdir.empty()) {
    const auto d = cleanPath(request.destdir, context.workingFolder, "the destdir", err);
    if (!d) return std::nullopt;
    paths.destdir = *d == "/" ? "" : *d;
  }
  if (request.system && paths.destdir.empty() && !context.privileged) {
    err = "--system writes to /etc and /usr: run it as root (e.g. with sudo)";
    return std::nullopt;
  }
  // The prefix: given, or the scope's default, unless --bindir alone says
  // where the binary goes (a package's layout: no manual page follows it).
  std::string prefix = request.prefix;
  if (prefix.empty() && request.bindir.empty()) {
    if (!request.system && context.paths.home.empty()) {
      err = "no home folder is known (HOME is not set): give --prefix";
      return std::nullopt;
    }
    prefix = request.system ? "/usr/local" : context.paths.home + "/.local";
  }
  if (!prefix.empty()) {
    const auto p = cleanPath(prefix, context.workingFolder, "the prefix", err);
    if (!p) return std::nullopt;
    prefix = *p == "/" ? "" : *p;
    paths.manual = prefix + "/share/man/man1/" + kBinaryName + ".1";
  }
  const auto b =
      cleanPath(request.bindir.empty() ? prefix + "/bin" : request.bindir, context.workingFolder, "the bindir", err);
  if (!b) return std::nullopt;
  paths.bindir = *b;
  paths.binary = (paths.bindir == "/" ? "" : paths.bindir) + "/" + kBinaryName;
  paths.record = (paths.bindir == "/" ? "" : paths.bindir) + "/." + kBinaryName + "-made-folders";
  return paths;
}

}  // namespace qf
