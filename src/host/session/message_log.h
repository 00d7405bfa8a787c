#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/session/frame_reader.h"
#include "platform/log_destination.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "relay/send_report.h"

namespace qf {

// One message as its log line tells it. Nothing of the message or the reply
// but their sizes: messages carry users' secrets.
struct MessageRecord {
  std::chrono::system_clock::time_point arrived;
  std::optional<std::size_t> inBytes;  // the frame's payload; nothing for one above the limit, never kept
  std::size_t outBytes = 0;            // the reply frame's payload
  std::chrono::microseconds took{0};   // from the frame read to the reply written
  SendReport report;                   // the events; its failure is the outcome (nothing: served)
};

// One line, ended by LF, of fields that hold no space:
//   2026-12-16T10:11:12.345Z in=57 out=57 ms=0.3 outcome=served events=reused
// The time is UTC; events are comma-separated in order, "-" for none.
std::string formatLogLine(const MessageRecord& record);

// The opt-in log of messages: a line per message, appended to a file or
// written to stderr. Off unless asked for; off, it writes nothing anywhere and
// costs a message no system call and no formatting.
//
// Used from the session's thread; write() may be called from several threads
// at once (the window's). Lines never run into each other: each is one write,
// a file is opened for appending (so lines of several host processes sharing
// it do not mix either), and the writes take turns, so that the room stderr
// was found to have is still there for the line (a pipe takes a line whole or
// not at all; a terminal or a socket may take part of one, and the rest then
// goes before any later line).
class MessageLog {
 public:
  MessageLog() = default;  // off
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // The log `setting` (the value of QF_EXT_LOG) asks for
  // (platform/log_destination.h says which values ask for what). A value
  // that asks for a log that cannot be had gives an off log, and `problem`
  // says why.
  static MessageLog open(const std::optional<std::string>& setting, std::string& problem);

  bool on() const noexcept { return fd_ >= 0; }

  // Writes the record's line. Best effort: a failed write is dropped, and so
  // is a line that stderr (a pipe, say, that nobody reads) cannot take at
  // once, so that the log never holds a message up; so are the lines that
  // come while the rest of one cut short cannot go yet.
  void write(const MessageRecord& record) const;

  class Entry;

 private:
  explicit MessageLog(int fd, bool regular) : fd_(fd), regular_(regular) {}

  // Writes what `fd_` takes of `bytes` now and drops that from them; true
  // when all of them went.
  bool put(std::string_view& bytes) const REQUIRES(lock_);

  const int fd_ = -1;
  const bool regular_ = false;  // a regular file: a write never waits for a reader
  mutable Mutex lock_;
  mutable std::string rest_ GUARDED_BY(lock_);  // the end of a line a write cut short, written before any other
};

// One message while the session serves it: hands the relay a report to fill
// and writes the line once the reply is out. With the log off it does
// nothing: no clock read, no report asked for.
class MessageLog::Entry {
 public:
  Entry(const MessageLog& log, const FrameInfo& frame);

  // For the relay and the reply frame's encoder, which replaces a reply it
  // cannot frame: nothing while the log is off.
  SendReport* report() noexcept { return log_.on() ? &record_.report : nullptr; }
  // The reply frame of `replyBytes` (header included) has been written, or
  // could not be.
  void end(std::size_t replyBytes);

 private:
  const MessageLog& log_;
  MessageRecord record_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qf
