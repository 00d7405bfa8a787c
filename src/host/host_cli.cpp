#include "host/host_cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "host/install/host_install.h"
#include "host/install/install_check.h"
#include "host/install/settings_check.h"
#include "platform/executable_path.h"
#include "platform/process_environment.h"
#include "platform/process_settings.h"
#include "platform/user_identity.h"
#include "platform/write_all.h"

namespace qf {

namespace {

std::string aboutLine(const char* program) {
  return std::string(
             "qf-native-host: the native-messaging host of the qf extension; browsers start it and talk to it "
             "over stdin and stdout. To check an install, run: ") +
         program + " --check\n";
}

std::string currentFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
}

int runInstallCommand(const std::vector<std::string_view>& args, bool uninstall, const char* program) {
  std::string error;
  const std::vector<std::string_view> options(args.begin() + 1, args.end());
  const auto request = parseInstallOptions(options, uninstall, error);
  if (!request) {
    writeAll(STDERR_FILENO, "qf-native-host: " + error + "\n");
    return 2;
  }
  if (request->help) {
    writeAll(STDOUT_FILENO, installHelp(program));
    return 0;
  }
  const InstallContext context{MachinePaths::forEnvironment(ProcessEnvironment::current()), executablePath(),
                               currentFolder(), runsAsAdministrator()};
  std::string out, err;
  const int status = runInstall(*request, context, out, err);
  writeAll(STDOUT_FILENO, out);
  if (!err.empty()) {
    if (err.back() != '\n') err += '\n';
    writeAll(STDERR_FILENO, status == 0 ? err : "qf-native-host: " + err);
  }
  return status;
}

}  // namespace

HostCommand chooseHostCommand(const std::vector<std::string_view>& args, bool stdinIsTerminal) {
  // A lone option, never anything a browser passes, so a browser's own
  // arguments can never select them.
  if (args.size() == 1 && args[0] == "--check") return HostCommand::check;
  if (args.size() == 1 && args[0] == "--help") return HostCommand::help;
  if (args.size() == 1 && args[0] == "--version") return HostCommand::version;
  if (!args.empty() && args[0] == "--install") return HostCommand::install;
  if (!args.empty() && args[0] == "--uninstall") return HostCommand::uninstall;
  return stdinIsTerminal ? HostCommand::refuseTerminal : HostCommand::serve;
}

std::optional<int> runHostCommand(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "qf-native-host";
  switch (chooseHostCommand(args, ::isatty(STDIN_FILENO) == 1)) {
    case HostCommand::serve: return std::nullopt;
    case HostCommand::check: {
      // The settings first: the server row below uses them.
      const ProcessEnvironment environment = ProcessEnvironment::current();
      const Settings settings = loadSettings(environment);
      std::string table;
      const std::size_t settingProblems = checkSettings(settings, table);
      table += "\n";
      const int status = runInstallCheck(InstallCheckSetup::forEnvironment(environment, settings), table);
      writeAll(STDOUT_FILENO, table);
      return settingProblems > 0 ? 1 : status;
    }
    case HostCommand::version:
      writeAll(STDOUT_FILENO, std::string("qf-native-host ") + QF_HOST_VERSION + "\n");
      return 0;
    case HostCommand::help: writeAll(STDOUT_FILENO, aboutLine(program)); return 0;
    case HostCommand::install: return runInstallCommand(args, false, program);
    case HostCommand::uninstall: return runInstallCommand(args, true, program);
    case HostCommand::refuseTerminal: writeAll(STDERR_FILENO, aboutLine(program)); return 2;
  }
  return std::nullopt;
}

}  // namespace qf
