#include "host/session/message_log.h"

#include <cstdio>
#include <utility>

#include "platform/descriptor.h"

namespace qf {

namespace {

constexpr std::size_t kFrameHeader = 4;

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

std::string formatLogLine(const MessageRecord& record) {
  std::string line = utcTime(record.arrived);
  line += " in=";
  line += record.inBytes ? std::to_string(*record.inBytes) : "oversized";
  line += " out=" + std::to_string(record.outBytes);
  const auto tenths = record.took.count() / 100;  // of a millisecond
  line += " ms=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  line += " outcome=";
  line += record.report.failure.value_or("served");
  line += " events=";
  if (record.report.count == 0) line += "-";
  for (std::size_t i = 0; i < record.report.count; ++i) {
    if (i > 0) line += ",";
    line += linkEventName(record.report.events[i]);
  }
  line += "\n";
  return line;
}

MessageLog::~MessageLog() { closeDescriptor(fd_); }

MessageLog MessageLog::open(const std::optional<std::string>& setting, std::string& problem) {
  const int fd = openLogDestination(setting, problem);
  if (fd < 0) return MessageLog();
  return MessageLog(fd, isRegularFile(fd));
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
  const std::string line = formatLogLine(record);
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
