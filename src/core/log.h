// The process-wide logger: every line is echoed on the console as
// "{time} {line}" and, when its kind reaches the threshold, appended to the
// size-rotated file log/NAME as " {time} {line}". Any thread: each call
// writes whole lines, and a rotation happens between two lines.
// Lines carry texts from outside (addresses, device ids, titles): control
// characters in them are escaped and a line is cut at LOG_LINE_MAX_BYTES,
// so no peer can fake a line, drive the terminal or flush the backups.
#pragma once

#include "core/json_text.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hs {

class SpilledText;

enum class LogKind { debug = 10, info = 20, warning = 30, error = 40 };

// Longest line the logger writes; what follows is left out and counted.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 65536;
// Console lines that may wait unwritten for the console writer: a few
// shifts' goods lines at full scale (a line held by several callers
// counts once for each).
inline constexpr std::size_t CONSOLE_QUEUE_MAX_BYTES = std::size_t(512) << 20;

// The text with every control character escaped, so it stays on one line
// and cannot drive a terminal: line feed and carriage return as \n and \r,
// the other C0 controls, DEL and the C1 controls (U+0080 to U+009F) as
// \xHH. A tab stays as it is. Other bytes, invalid UTF-8 included, are
// kept. For plain console lines outside the logger as well.
std::string printable(std::string_view text);
// printable() over what `text` holds from `from` on, in place.
void make_printable(std::string& text, std::size_t from);
// printable(text), cut at `limit` bytes (never inside an escape or a UTF-8
// character) with "... [{n} bytes left out]" after it, n counting the
// bytes of `text` not shown.
std::string printable_line(std::string_view text, std::size_t limit = LOG_LINE_MAX_BYTES);

// Writes one line on the console as it is, whole, beside the logger's own
// lines. Pass printable() text where it carries outside names. Once the
// console writer runs, the line is queued for it and the caller goes on.
void console_line(std::string_view text);
// The same for a line made in pieces, written one after another; the
// caller waits until it is written, as the pieces are its own.
void console_line(const std::vector<std::string>& pieces);
// The same for pieces the console writer may keep until it writes them:
// a line of tens of megabytes holds nobody up on a slow console.
void console_line(std::shared_ptr<const std::vector<std::string>> pieces);
// The same for a line kept in a file (core/spilled_text.h): read back in
// parts as it is written.
void console_line(std::shared_ptr<const SpilledText> line);

// The console writer: a thread of its own that writes every console line
// in the order they came, so that no caller (the event loop logging with
// echo on, a synchronisation printing its goods line) waits on a slow
// console (a terminal, a pipe read slowly). What waits unwritten is held
// to CONSOLE_QUEUE_MAX_BYTES; past that, callers wait for room. Until it
// is started, and once stopped, every line is written by its caller.
// Start and stop from one thread (the entry point); stop writes all that
// waits before it returns.
void start_console_writer();
void stop_console_writer();

// The warning and error lines kept for the status page: the newest
// LOG_RECENT_LINES of them, whatever the threshold, each cut at
// LOG_RECENT_LINE_BYTES.
inline constexpr std::size_t LOG_RECENT_LINES = 50;
inline constexpr std::size_t LOG_RECENT_LINE_BYTES = 2000;

struct RecentLine {
  std::string time;  // the log form, DD.MM.YYYY HH:MM:SS
  LogKind kind;
  std::string text;  // printable
};
// Oldest first.
std::vector<RecentLine> recent_problem_lines();

// The same warning and error lines grouped, so that a line repeated every
// minute shows once and does not push older ones out. Lines of one kind
// group when their texts differ only in numbers: a text is split at its
// spaces, every piece holding a digit counts as a number (counts, times,
// addresses, ids, entry names), and a run of numbers counts as one, so
// "1 closed documents wait in the outbox (A.json)" and "2 closed documents
// wait in the outbox (A.json, B.json)" are one group. The newest
// LOG_RECENT_LINES groups by their last line are kept.
struct ProblemGroup {
  LogKind kind;
  std::string text;   // the newest line's, printable
  std::size_t count;  // lines in the group
  std::string first;  // "YYYY-MM-DD HH:MM:SS" of the first line and the last
  std::string last;
};
// Oldest last line first.
std::vector<ProblemGroup> recent_problem_groups();
// The text by which lines group: each run of number pieces as one "#".
std::string problem_group_key(std::string_view text);

// Level names of the threshold setting; empty when the name is unknown.
std::optional<int> log_level_number(std::string_view name);

class Logger {
 public:
  // Opens log_dir/file_name for appending, creating log_dir when nothing of
  // that name exists. An empty file name means "log.log"; an unknown level
  // name is reported on the console and "INFO" is used. Throws when the
  // folder cannot be made or the file cannot be opened.
  Logger(std::string file_name, std::string level_name, bool echo,
         std::filesystem::path log_dir = "log");
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(LogKind kind, std::string_view line);
  void flush();

  const std::filesystem::path& path() const { return path_; }
  int threshold() const { return threshold_; }
  bool echo() const { return echo_; }

 private:
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  int threshold_;
  bool echo_;
  std::FILE* file_ = nullptr;
  long size_ = 0;
};

// Builds the process logger from settings.json (read once more, by itself)
// and installs it. Throws when the log file cannot be opened.
void build_logger();
// Replaces the process logger (tests build theirs in a temporary folder).
// Lines logged while none is installed are only echoed on the console.
void install_logger(std::unique_ptr<Logger> logger);
Logger* current_logger();

// Text forms of log arguments.
inline std::string log_text(std::string_view s) { return std::string(s); }
inline std::string log_text(const char* s) { return s ? s : "null"; }
inline std::string log_text(const std::string& s) { return s; }
inline std::string log_text(const json& j) { return j.is_string() ? j.get<std::string>() : compact_text(j); }
inline std::string log_text(const std::exception& e) { return e.what(); }
inline std::string log_text(const std::filesystem::path& p) { return p.string(); }
inline std::string log_text(bool b) { return b ? "true" : "false"; }
inline std::string log_text(std::nullptr_t) { return "null"; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string log_text(T v) {
  if constexpr (std::is_floating_point_v<T>) return number_text(static_cast<double>(v));
  else return std::to_string(v);
}
template <class T>
std::string log_text(const std::shared_ptr<T>& p) {
  return p ? log_text(*p) : "null";
}

void log_line(LogKind kind, std::string_view line);

// log("Saved file", path): the arguments' texts joined by single spaces.
template <class... A>
void log_as(LogKind kind, const A&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += log_text(args), first = false), ...);
  log_line(kind, line);
}
template <class... A>
void log(const A&... args) {
  log_as(LogKind::info, args...);
}

}  // namespace hs
