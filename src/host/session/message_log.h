#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/session/frame_reader.h"
#include "platform/log_destination.h"
#include "platform/mutex.h"
#include "platform/settings.h"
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
//   2026-12-16T10:11:12.345Z pid=4242 in=57 out=57 ms=0.3 outcome=served events=reused
// The time is UTC; `pid` is the host process's. Events are comma-separated in
// order, "-" for none; a connect-failed event says why in brackets:
// connect-failed(refused), (timed-out), (name-not-found),
// (untrusted-listener:user=NAME:uid=N)... (connectFailureText).
std::string formatLogLine(const MessageRecord& record, pid_t pid);

// Why a connect-failed event's connection was not ready, as its brackets say
// it: the cause's name, with the user's name (from the user database) and
// uid for a listener of a user this host does not trust; "lost" for a
// connection that had been ready.
std::string connectFailureText(const std::optional<NWError>& why);

// What a host process starts with, for the first line it logs.
struct StartRecord {
  std::chrono::system_clock::time_point at;
  std::string version;
  std::string host;  // the companion's address, as the relay uses it
  std::uint16_t port = 0;
  std::size_t window = 1;
  // Whether this system names who owns a socket, which the check of the
  // companion's owner needs (wine does not: the check is unavailable there).
  bool ownerCheck = true;
  // Each setting's name and where it came from: "environment", the path of
  // the file, or "default".
  std::vector<std::pair<std::string, std::string>> from;
};

// The record of a process with `settings` and `window`, now.
StartRecord startRecordOf(const Settings& settings, std::size_t window);

// The start line, ended by LF:
//   2026-12-16T10:11:12.345Z pid=4242 start version=1.0.0 companion=127.0.0.1:8078 window=1
//   owner-check=on QF_EXT_HOST.from=default QF_EXT_PORT.from=/home/ann/.config/qf-native-host/config ...
// (one line). Bytes of a host or path that would break a field (a space, a
// control or non-ASCII byte, "%") are written as %XX; an IPv6 address in
// brackets. owner-check is "on", or "unavailable" where the system names no
// socket's owner.
std::string formatStartLine(const StartRecord& record, pid_t pid);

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

  // Writes the start line of a host with `settings` and `window`: once, before
  // any message's line.
  void start(const Settings& settings, std::size_t window) const;

  // Writes the record's line. Best effort: a failed write is dropped, and so
  // is a line that stderr (a pipe, say, that nobody reads) cannot take at
  // once, so that the log never holds a message up; so are the lines that
  // come while the rest of one cut short cannot go yet.
  void write(const MessageRecord& record) const;

  class Entry;

 private:
  MessageLog(int fd, bool regular, pid_t pid) : fd_(fd), regular_(regular), pid_(pid) {}

  // Writes what `fd_` takes of `bytes` now and drops that from them; true
  // when all of them went.
  bool put(std::string_view& bytes) const REQUIRES(lock_);
  void writeLine(const std::string& line) const;

  const int fd_ = -1;
  const bool regular_ = false;  // a regular file: a write never waits for a reader
  const pid_t pid_ = 0;         // on every line: processes may share a file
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
