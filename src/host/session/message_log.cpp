#include "host/session/message_log.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/descriptor.h"
#include "platform/host_settings.h"
#include "platform/peer_owner.h"
#include "platform/user_identity.h"
#include "relay/relay_config.h"

namespace qf {

namespace {

constexpr std::size_t kFrameHeader = 4;

// `text` as one field of a line: bytes that would end the field or the line
// or make it unreadable (a space, a control or non-ASCII byte), "%" and those
// of `alsoEscaped` become %XX.
std::string fieldText(std::string_view text, std::string_view alsoEscaped = "") {
  std::string field;
  field.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte > 0x20 && byte < 0x7f && ch != '%' && alsoEscaped.find(ch) == std::string_view::npos) {
      field += ch;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      field += hex;
    }
  }
  return field;
}

std::string utcTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  char text[96];  // room for any int in every field
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

std::string connectFailureText(const std::optional<NWError>& why) {
  if (!why) return "lost";
  std::string text(connectCauseName(why->cause));
  if (why->cause == ConnectCause::untrustedListener && why->listenerOwner) {
    // A name may hold anything the user database allows; brackets and commas
    // would blur where the event ends.
    if (const auto name = userNameOf(*why->listenerOwner)) text += ":user=" + fieldText(*name, "(),:");
    text += why->listenerOwner->uid() ? ":uid=" + why->listenerOwner->text() : ":sid=" + why->listenerOwner->text();
  }
  return text;
}

std::string formatLogLine(const MessageRecord& record, pid_t pid) {
  std::string line = utcTime(record.arrived);
  line += " pid=" + std::to_string(pid);
  line += " in=";
  line += record.inBytes ? std::to_string(*record.inBytes) : "oversized";
  line += " out=" + std::to_string(record.outBytes);
  const auto tenths = record.took.count() / 100;  // of a millisecond
  line += " ms=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  line += " outcome=";
  line += record.report.failure.value_or("served");
  line += " events=";
  const SendReport& report = record.report;
  if (report.count == 0) line += "-";
  std::size_t connectFailures = 0;
  for (std::size_t i = 0; i < report.count; ++i) {
    if (i > 0) line += ",";
    line += linkEventName(report.events[i]);
    if (report.events[i] == LinkEvent::connectFailed && connectFailures < report.connectFailures) {
      line += "(" + connectFailureText(report.whyNotReady[connectFailures++]) + ")";
    }
  }
  line += "\n";
  return line;
}

StartRecord startRecordOf(const Settings& settings, std::size_t window) {
  StartRecord record;
  record.at = std::chrono::system_clock::now();
  record.version = QF_HOST_VERSION;
  const RelayConfig server = readRelayConfig(settings);
  record.host = server.host;
  record.port = server.port;
  record.window = window;
  record.ownerCheck = socketOwnersNamed();
  for (const HostSetting& setting : kHostSettings) {
    const std::string name(setting.name);
    const std::optional<Settings::Found> found = settings.find(name);
    std::string from = !found ? "default" : !found->file ? "environment" : settings.files()[*found->file].path;
    record.from.emplace_back(name, std::move(from));
  }
  return record;
}

std::string formatStartLine(const StartRecord& record, pid_t pid) {
  std::string line = utcTime(record.at);
  line += " pid=" + std::to_string(pid);
  line += " start version=" + fieldText(record.version);
  const bool v6 = record.host.find(':') != std::string::npos;
  line += " companion=";
  line += v6 ? "[" + fieldText(record.host) + "]" : fieldText(record.host);
  line += ":" + std::to_string(record.port);
  line += " window=" + std::to_string(record.window);
  line += record.ownerCheck ? " owner-check=on" : " owner-check=unavailable";
  for (const auto& [name, from] : record.from) line += " " + name + ".from=" + fieldText(from);
  line += "\n";
  return line;
}

MessageLog::~MessageLog() { closeDescriptor(fd_); }

MessageLog MessageLog::open(const std::optional<std::string>& setting, std::string& problem) {
  const int fd = openLogDestination(setting, problem);
  if (fd < 0) return MessageLog();
  return MessageLog(fd, isRegularFile(fd), ::getpid());
}

void MessageLog::start(const Settings& settings, std::size_t window) const {
  if (fd_ < 0) return;
  writeLine(formatStartLine(startRecordOf(settings, window), pid_));
}

bool MessageLog::put(std::string_view& bytes) const {
  if (!regular_) {
    // A pipe or terminal with no room now would hold the host up: nothing is
    // written. A line is far below PIPE_BUF, so a pipe's room for it is room
    // enough, as long as no other line takes it first: hence the turns.
    if (!hasRoomNow(fd_)) return false;
  }
  const std::ptrdiff_t n = writeSome(fd_, bytes.data(), bytes.size());
  if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  return bytes.empty();
}

void MessageLog::write(const MessageRecord& record) const {
  if (fd_ < 0) return;
  writeLine(formatLogLine(record, pid_));
}

void MessageLog::writeLine(const std::string& line) const {
  const MutexLock turn(lock_);
  if (!rest_.empty()) {
    std::string_view rest = rest_;
    const bool gone = put(rest);
    rest_.erase(0, rest_.size() - rest.size());
    if (!gone) return;
  }
  std::string_view left = line;
  // Cut short: the rest waits for the next turn. Not taken at all: dropped.
  if (!put(left) && left.size() < line.size()) rest_.assign(left);
}

MessageLog::Entry::Entry(const MessageLog& log, const FrameInfo& frame) : log_(log) {
  if (!log_.on()) return;
  start_ = std::chrono::steady_clock::now();
  record_.arrived = std::chrono::system_clock::now();
  if (!frame.oversized) record_.inBytes = frame.length;
}

void MessageLog::Entry::end(std::size_t replyBytes) {
  if (!log_.on()) return;
  record_.outBytes = replyBytes >= kFrameHeader ? replyBytes - kFrameHeader : 0;
  record_.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  log_.write(record_);
}

}  // namespace qf
