#include "host/host_cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "extension/request_line.h"
#include "host/install/help_text.h"
#include "host/install/host_install.h"
#include "host/install/install_check.h"
#include "host/install/settings_check.h"
#include "host/session/host_message.h"
#include "platform/executable_path.h"
#include "platform/host_settings.h"
#include "platform/host_system.h"
#include "platform/path_text.h"
#include "platform/process_environment.h"
#include "platform/process_settings.h"
#include "platform/user_identity.h"
#include "platform/write_all.h"
#include "relay/relay_config.h"

namespace qf {

namespace {

// The host's own commands, as --help lists them and a terminal's arguments
// are judged against.
struct HostOption {
  std::string_view name;
  std::string_view value;             // what follows it; empty for nothing
  std::string_view help;              // "@message" stands for an example message, quoted for the system's command line
  std::string_view windowsHelp = {};  // on Windows, where it differs
};
constexpr HostOption kHostOptions[] = {
    {"--check", "",
     "check the settings, every browser's manifests and the companion server, as the user whose browser starts "
     "the host; exits 1 when something is wrong, each problem with the command that fixes it",
     "check the settings, every browser's registry keys and manifests and the companion server, as the user whose "
     "browser starts the host; exits 1 when something is wrong, each problem with the command that fixes it (for "
     "the Command Prompt)"},
    {"--send", "MESSAGE",
     "send one message, a JSON object such as @message, through the host to the companion server as a browser's "
     "message goes, and print the reply; exits 1 when the reply is the host's own failure reply, 2 when the message "
     "is no JSON object"},
    {"--install", "[options]", "copy this program into PREFIX/bin and register it with browsers (options below)",
     "copy this program into %LOCALAPPDATA%\\qf-native-host and register it with browsers in the registry "
     "(options below)"},
    {"--uninstall", "[options]",
     "take that back: the manifests, then the binary and the folders install made; the settings and the log stay",
     "take that back: the registry keys, then the manifests and the program; the settings and the log stay"},
    {"--version", "", "print the version"},
    {"--help", "", "this help"},
};

// A message as it is typed on the system's command line: in sh's single
// quotes, or the Command Prompt's double quotes with the inner ones escaped.
std::string exampleMessage(HostSystem system) {
  return system == HostSystem::windows ? R"("{\"type\":\"ping\"}")" : R"('{"type":"ping"}')";
}

std::string optionHelp(const HostOption& option, HostSystem system) {
  std::string text(system == HostSystem::windows && !option.windowsHelp.empty() ? option.windowsHelp : option.help);
  if (const auto at = text.find("@message"); at != std::string::npos) text.replace(at, 8, exampleMessage(system));
  return text;
}

// An argument a browser passes that looks like an option: Chromium's on Windows.
bool isBrowsersOption(std::string_view arg) { return arg.rfind("--parent-window=", 0) == 0; }

bool isLoneOption(std::string_view arg) {
  return arg == "--check" || arg == "--help" || arg == "-h" || arg == "--version";
}

std::string aboutLine(const char* program) {
  return std::string(
             "qf-native-host: the native-messaging host of the qf extension; browsers start it and talk to it "
             "over stdin and stdout. To check an install, run: ") +
         program + " --check (and " + program + " --help for more)\n";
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
  const ProcessEnvironment environment = ProcessEnvironment::current();
  InstallContext context;
  context.paths = MachinePaths::forEnvironment(environment);
  context.selfBinary = executablePath();
  context.workingFolder = currentFolder();
  context.privileged = runsAsAdministrator();
  const std::vector<std::string> files = settingsFilePaths(environment);
  if (files.size() > 1) context.userSettingsFile = files.front();
  if (const auto log = processSettings().value(kLogVariable); log && !log->empty() && isAbsolutePath(*log)) {
    context.logFile = *log;
  }
  std::string out, err;
  const int status = runInstall(*request, context, out, err);
  writeAll(STDOUT_FILENO, out);
  if (!err.empty()) {
    if (err.back() != '\n') err += '\n';
    writeAll(STDERR_FILENO, status == 0 ? err : "qf-native-host: " + err);
  }
  return status;
}

int runCheck() {
  // The settings first: the server row below uses them.
  const ProcessEnvironment environment = ProcessEnvironment::current();
  const Settings settings = loadSettings(environment);
  std::string table;
  const std::size_t settingProblems = checkSettings(settings, table);
  table += "\n";
  InstallCheckSetup setup = InstallCheckSetup::forEnvironment(environment, settings, executablePath());
  setup.browsers.version = QF_HOST_VERSION;
  const int status = runInstallCheck(setup, table);
  writeAll(STDOUT_FILENO, table);
  return settingProblems > 0 ? 1 : status;
}

// Why the host answered a message sent by hand with a failure reply of its own.
std::string sendFailure(std::string_view reason) {
  const RelayConfig server = readRelayConfig(processSettings());
  const std::string address = server.host + ":" + std::to_string(server.port);
  if (reason == "bad-message") return "the message is no JSON object; give one, such as " + exampleMessage(kHostSystem);
  if (reason == "connect-failed") {
    return "no companion server of a user this host trusts answers at " + address +
           "; qf-native-host --check says more";
  }
  if (reason == "no-reply") return "the companion at " + address + " sent no reply line within 4 s";
  if (reason == "closed") return "the companion at " + address + " closed the connection before a reply line";
  return "the companion's reply cannot go to an extension (" + std::string(reason) + ")";
}

// One message through the host's own road (request line, relay, reply frame),
// as a browser's goes, with the settings a browser's host would read here.
int sendOneMessage(std::string_view json) {
  RequestLineWriter writer(json.size());
  writer.write(json);
  IncomingMessage message{FrameInfo{static_cast<std::uint32_t>(json.size()), false}, writer.finish()};
  SendReport report;
  const ReplyFrame frame = serveMessage(std::move(message), &report);
  std::string reply = frame.bytes().substr(4);  // the frame's length goes
  writeAll(STDOUT_FILENO, reply + "\n");
  if (!report.failure) return 0;
  writeAll(STDERR_FILENO, "qf-native-host: " + sendFailure(*report.failure) + "\n");
  return *report.failure == "bad-message" ? 2 : 1;
}

}  // namespace

HostCommand chooseHostCommand(const std::vector<std::string_view>& args, bool stdinIsTerminal) {
  if (args.size() == 1 && args[0] == "--check") return HostCommand::check;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return HostCommand::help;
  if (args.size() == 1 && args[0] == "--version") return HostCommand::version;
  if (!args.empty() && args[0] == "--send") return args.size() == 2 ? HostCommand::send : HostCommand::usageError;
  if (!args.empty() && args[0] == "--install") return HostCommand::install;
  if (!args.empty() && args[0] == "--uninstall") return HostCommand::uninstall;
  // Whatever else comes on a pipe is a browser's, and served.
  if (!stdinIsTerminal) return HostCommand::serve;
  return usageProblem(args).empty() ? HostCommand::refuseTerminal : HostCommand::usageError;
}

std::string usageProblem(const std::vector<std::string_view>& args) {
  if (!args.empty() && args[0] == "--send" && args.size() != 2) {
    return args.size() == 1 ? "--send needs a message, a JSON object such as " + exampleMessage(kHostSystem)
                            : "--send takes one message (quote it as one argument)";
  }
  if (!args.empty() && isLoneOption(args[0]) && args.size() > 1) {
    return std::string(args[0]) + " takes no argument, but '" + std::string(args[1]) + "' follows";
  }
  for (std::string_view arg : args) {
    if (arg.size() < 2 || arg[0] != '-' || isBrowsersOption(arg)) continue;
    const std::string quoted = "'" + std::string(arg) + "'";
    if (isLoneOption(arg)) return quoted + " goes alone";
    if (arg == "--send" || arg == "--install" || arg == "--uninstall") return quoted + " comes first";
    return "unknown option " + quoted;
  }
  return "";
}

std::string hostHelp(std::string_view program, HostSystem system) {
  const std::string p(program);
  std::string text = "Usage: " + p + " --check\n";
  for (const HostOption& o : kHostOptions) {
    if (o.name == "--check") continue;
    text += "       " + p + " " + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)) + "\n";
  }
  text +=
      "\n"
      "The native-messaging host of the qf extension. A browser starts it for the extension, with\n"
      "native-messaging frames on its stdin and stdout, and gives it arguments of its own (an origin,\n"
      "or a manifest's path and an add-on's id); each message goes as one line of JSON to the qf\n"
      "companion server, and the server's reply line goes back.\n"
      "\n";
  for (const HostOption& o : kHostOptions) {
    text += helpEntry(
        o.name == "--help" ? "--help, -h" : std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)),
        optionHelp(o, system));
  }
  text += "\nOptions of --install and --uninstall:\n" + installOptionsHelp(system);
  if (const std::string places = installPlacesHelp(system); !places.empty()) text += "\n" + places;
  const SettingsFilesNamed files = settingsFilesNamed(system);
  text += "\nSettings, each from the environment, else the user's file\n" + std::string(files.user) + ", else\n" +
          std::string(files.system) + ", else its default (--check shows where each comes from):\n";
  for (const HostSetting& s : kHostSettings) {
    std::string reading(readingOn(s, system));
    if (!reading.empty() && reading[0] >= 'a' && reading[0] <= 'z') reading[0] = static_cast<char>(reading[0] - 32);
    text += helpEntry(s.name,
                      std::string(meaningOn(s, system)) + ". " + reading + ". Default: " + std::string(s.defaultValue));
  }
  text +=
      "\nExit status: 0 when done; 1 when --check found a problem, --send got the host's own failure\n"
      "reply, or install could not write; 2 for arguments it cannot take (--send: a message that is no\n"
      "JSON object).\n";
  return text;
}

std::optional<int> runHostCommand(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "qf-native-host";
  switch (chooseHostCommand(args, ::isatty(STDIN_FILENO) == 1)) {
    case HostCommand::serve: return std::nullopt;
    case HostCommand::check: return runCheck();
    case HostCommand::version:
      writeAll(STDOUT_FILENO, std::string("qf-native-host ") + QF_HOST_VERSION + "\n");
      return 0;
    case HostCommand::help: writeAll(STDOUT_FILENO, hostHelp(program)); return 0;
    case HostCommand::send: return sendOneMessage(args[1]);
    case HostCommand::install: return runInstallCommand(args, false, program);
    case HostCommand::uninstall: return runInstallCommand(args, true, program);
    case HostCommand::refuseTerminal: writeAll(STDERR_FILENO, aboutLine(program)); return 2;
    case HostCommand::usageError:
      writeAll(STDERR_FILENO, "qf-native-host: " + usageProblem(args) + " (see " + program + " --help)\n");
      return 2;
  }
  return std::nullopt;
}

}  // namespace qf
