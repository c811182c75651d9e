#include "core/log.h"

#include "core/clock.h"
#include "core/settings.h"
#include "core/spilled_text.h"
#include "core/whole_file.h"
#include "core/config.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>
#include <utility>

namespace hs {
namespace {

std::mutex g_console_mutex;
std::shared_ptr<Logger> g_logger;  // replaced only at start-up and in tests
std::mutex g_logger_mutex;
// The kept warning and error lines, as they came and grouped.
struct RecentProblems {
  std::deque<RecentLine> lines;
  // By last line, oldest first; each with its key.
  std::deque<std::pair<std::string, ProblemGroup>> groups;
};
std::mutex g_recent_mutex;
RecentProblems g_recent;  // guarded by g_recent_mutex

void keep_recent(LogKind kind, std::string_view line) {
  if (kind != LogKind::warning && kind != LogKind::error) return;
  const LocalTime now = local_now();
  RecentLine recent{log_time_text(now), kind, printable_line(line, LOG_RECENT_LINE_BYTES)};
  std::string key = problem_group_key(recent.text);
  std::string time = state_time_text(now).substr(0, 19);
  std::lock_guard lock(g_recent_mutex);
  auto& groups = g_recent.groups;
  auto same = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& group) { return group.second.kind == kind && group.first == key; });
  ProblemGroup group{kind, recent.text, 1, time, time};
  if (same != groups.end()) {
    group.count = same->second.count + 1;
    group.first = std::move(same->second.first);
    groups.erase(same);
  }
  groups.emplace_back(std::move(key), std::move(group));
  while (groups.size() > LOG_RECENT_LINES) groups.pop_front();
  g_recent.lines.push_back(std::move(recent));
  while (g_recent.lines.size() > LOG_RECENT_LINES) g_recent.lines.pop_front();
}

std::shared_ptr<Logger> logger_ref() {
  std::lock_guard lock(g_logger_mutex);
  return g_logger;
}

// Bytes of the escape that stands for text[i] ("" when it is shown as it
// is) and how many bytes of text it covers.
std::size_t escape_at(std::string_view text, std::size_t i, char (&out)[8]) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  auto hex = [&](unsigned value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = DIGITS[value >> 4];
    out[3] = DIGITS[value & 15];
    out[4] = 0;
  };
  if (c == '\n' || c == '\r') {
    out[0] = '\\';
    out[1] = c == '\n' ? 'n' : 'r';
    out[2] = 0;
    return 1;
  }
  if ((c < 0x20 && c != '\t') || c == 0x7f) {
    hex(c);
    return 1;
  }
  // C1 controls in UTF-8 (C2 80 to C2 9F): terminals act on them like ESC [.
  if (c == 0xC2 && i + 1 < text.size()) {
    unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) {
      hex(next);
      return 2;
    }
  }
  out[0] = 0;
  return 0;
}

bool escapes_at(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  return (c < 0x20 && c != '\t') || c == 0x7f ||
         (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80);
}

// Eight bytes at a time, looked at one by one only where a byte may start
// an escape (below 0x20, DEL, or the lead byte of a C1 control): the goods
// line is tens of megabytes.
bool needs_escape(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t suspect =
        ((word - ones * 0x20) & ~word & high) | zero_byte(word ^ (ones * 0x7f)) | zero_byte(word ^ (ones * 0xC2));
    if (!suspect) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (escapes_at(text, k)) return true;
  }
  for (; i < text.size(); ++i)
    if (escapes_at(text, i)) return true;
  return false;
}

}  // namespace

std::string printable_line(std::string_view text, std::size_t limit) {
  if (text.size() <= limit && !needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t i = 0;
  char escape[8];
  while (i < text.size()) {
    std::size_t covered = escape_at(text, i, escape);
    if (covered) {
      std::size_t length = std::strlen(escape);
      if (out.size() + length > limit) break;
      out.append(escape, length);
      i += covered;
      continue;
    }
    // A whole UTF-8 character, or one stray byte.
    std::size_t length = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0) {
      while (i + length < text.size() && length < 4 &&
             (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
        ++length;
    }
    if (out.size() + length > limit) break;
    out.append(text.data() + i, length);
    i += length;
  }
  if (i < text.size()) out += "... [" + std::to_string(text.size() - i) + " bytes left out]";
  return out;
}

std::string printable(std::string_view text) { return printable_line(text, std::string_view::npos); }

void make_printable(std::string& text, std::size_t from) {
  const std::string_view tail = std::string_view(text).substr(from);
  if (!needs_escape(tail)) return;
  std::string escaped = printable(tail);
  text.replace(from, std::string::npos, escaped);
}

std::optional<int> log_level_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> LEVELS[] = {
      {"CRITICAL", 50}, {"ERROR", 40}, {"WARNING", 30}, {"INFO", 20}, {"DEBUG", 10}};
  for (const auto& [level, number] : LEVELS)
    if (level == name) return number;
  return std::nullopt;
}

Logger::Logger(std::string file_name, std::string level_name, bool echo, std::filesystem::path log_dir)
    : echo_(echo) {
  if (file_name.empty()) file_name = std::string(LOG_FILE_DEFAULT);
  auto level = log_level_number(level_name);
  if (!level) {
    console_line("Unknown logging level \"" + level_name + "\" in settings, using " + std::string(LOG_LEVEL_DEFAULT));
    level = log_level_number(LOG_LEVEL_DEFAULT);
  }
  threshold_ = *level;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(log_dir, ec))) std::filesystem::create_directory(log_dir);
  path_ = log_dir / file_name;
  file_ = std::fopen(path_.c_str(), "ab");
  if (!file_) throw std::runtime_error("Unable to open log file " + path_.string() + ": " + std::strerror(errno));
  std::fseek(file_, 0, SEEK_END);
  size_ = std::ftell(file_);
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::flush() {
  std::lock_guard lock(mutex_);
  if (file_) std::fflush(file_);
}

void Logger::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  rotate_backups(path_, LOG_BACKUP_COUNT);
  file_ = std::fopen(path_.c_str(), "ab");
  size_ = 0;
}

void Logger::write(LogKind kind, std::string_view raw_line) {
  const std::string safe = printable_line(raw_line);
  const std::string_view line = safe;
  std::string time = log_time_text();
  std::lock_guard lock(mutex_);
  if (echo_) {
    std::string text = time;
    text += ' ';
    text += line;
    console_line(text);
  }
  if (static_cast<int>(kind) < threshold_) return;
  std::string text = " " + time + " ";
  text += line;
  text += '\n';
  // An empty file is never rotated: a line longer than the limit would only
  // push an empty file into the backups.
  if (size_ > 0 && size_ + static_cast<long>(text.size()) >= LOG_MAX_BYTES) rotate();
  if (!file_ || std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    std::cerr << "Unable to write log file " << path_.string() << ": " << std::strerror(errno) << std::endl;
    if (!file_) file_ = std::fopen(path_.c_str(), "ab");
    return;
  }
  size_ += static_cast<long>(text.size());
}

void install_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mutex);
  g_logger = std::shared_ptr<Logger>(std::move(logger));
}

Logger* current_logger() { return logger_ref().get(); }

void build_logger() {
  json settings = json::object();
  try {
    std::string text = read_whole_file(SETTINGS_FILE_PATH);
    settings = parse_json(text);
    if (!settings.is_object()) throw JsonError("not a JSON object");
  } catch (const std::exception& e) {
    console_line(std::string("Unable to load settings.json. Will be using blank settings. ") + e.what() + " " +
                 SETTINGS_FILE_PATH.string());
    settings = json::object();
  }
  json logging = value_or(settings, "server.logging", json::object());
  if (!logging.is_object()) logging = json::object();
  json file = value_or(logging, "file", std::string(LOG_FILE_DEFAULT));
  json level = value_or(logging, "level", std::string(LOG_LEVEL_DEFAULT));
  json echo = value_or(logging, "syslog", LOG_ECHO_DEFAULT);
  install_logger(std::make_unique<Logger>(file.is_string() ? file.get<std::string>() : std::string(LOG_FILE_DEFAULT),
                                          level.is_string() ? level.get<std::string>() : log_text(level),
                                          truthy(echo), std::filesystem::path(LOG_DIR)));
}

std::vector<RecentLine> recent_problem_lines() {
  std::lock_guard lock(g_recent_mutex);
  return {g_recent.lines.begin(), g_recent.lines.end()};
}

std::vector<ProblemGroup> recent_problem_groups() {
  std::lock_guard lock(g_recent_mutex);
  std::vector<ProblemGroup> out;
  out.reserve(g_recent.groups.size());
  for (const auto& [key, group] : g_recent.groups) out.push_back(group);
  return out;
}

std::string problem_group_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  bool after_number = false;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view piece = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    const bool number = std::any_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number && after_number) continue;
    if (!key.empty()) key += ' ';
    key += number ? std::string_view("#") : piece;
    after_number = number;
  }
  return key;
}

void log_line(LogKind kind, std::string_view line) {
  keep_recent(kind, line);
  if (auto logger = logger_ref()) {
    logger->write(kind, line);
    return;
  }
  console_line(log_time_text() + " " + printable_line(line));
}

namespace {

// A whole line on the console, as it is, with its line feed.
void write_line(std::string_view text) {
  std::lock_guard lock(g_console_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A line of tens of megabytes goes to the console's descriptor in a few
// large writes rather than through the stream's buffer of a page, which
// would take thousands of writes and hold the console that much longer.
void write_line(const std::vector<std::string>& pieces) {
  std::lock_guard lock(g_console_mutex);
  std::fflush(stdout);
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 1);
  for (const std::string& piece : pieces)
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  static char newline = '\n';
  parts.push_back({&newline, 1});
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    ssize_t written = ::writev(STDOUT_FILENO, parts.data() + next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a console that is gone takes nothing, as the stream did
    }
    // Past what was written, and into the part written in half.
    auto left = static_cast<std::size_t>(written);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (left > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
}

void write_line(const SpilledText& line) {
  std::lock_guard lock(g_console_mutex);
  std::fflush(stdout);
  // A console that is gone takes nothing, as the stream did.
  if (line.write_to(STDOUT_FILENO)) (void)!::write(STDOUT_FILENO, "\n", 1);
}

// The console writer's queue, in the order lines came; one item is a text
// or pieces.
class ConsoleWriter {
 public:
  ~ConsoleWriter() { stop(); }

  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  // False when the writer does not run: the caller writes the line itself.
  // With `wait`, returns once the line is written.
  bool put(std::string text, std::shared_ptr<const std::vector<std::string>> pieces, bool wait,
           std::shared_ptr<const SpilledText> spilled = nullptr) {
    std::size_t bytes = text.size() + (spilled ? spilled->size() : 0);
    if (pieces)
      for (const std::string& piece : *pieces) bytes += piece.size();
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_ || std::this_thread::get_id() == thread_.get_id()) return false;
    changed_.wait(lock, [&] { return queue_.empty() || queued_bytes_ + bytes <= CONSOLE_QUEUE_MAX_BYTES || stopping_; });
    if (stopping_) return false;
    queue_.push_back({std::move(text), std::move(pieces), std::move(spilled), bytes});
    queued_bytes_ += bytes;
    const std::uint64_t mine = ++queued_;
    changed_.notify_all();
    if (wait) changed_.wait(lock, [&] { return written_ >= mine; });
    return true;
  }

 private:
  struct Item {
    std::string text;
    std::shared_ptr<const std::vector<std::string>> pieces;
    std::shared_ptr<const SpilledText> spilled;
    std::size_t bytes = 0;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and all written
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (item.pieces) write_line(*item.pieces);
      else if (item.spilled) write_line(*item.spilled);
      else write_line(item.text);
      const std::size_t bytes = item.bytes;
      item = Item{};  // what it held goes before the next line
      lock.lock();
      queued_bytes_ -= bytes;
      ++written_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // an item came or went, or stopping
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t queued_ = 0, written_ = 0;  // counts of items since the start
  bool running_ = false, stopping_ = false;
  std::thread thread_;
};

ConsoleWriter g_console_writer;

}  // namespace

void console_line(std::string_view text) {
  if (!g_console_writer.put(std::string(text), nullptr, false)) write_line(text);
}

void console_line(const std::vector<std::string>& pieces) {
  // The writer only borrows them: this returns once they are written.
  std::shared_ptr<const std::vector<std::string>> borrowed(&pieces, [](const std::vector<std::string>*) {});
  if (!g_console_writer.put({}, borrowed, true)) write_line(pieces);
}

void console_line(std::shared_ptr<const std::vector<std::string>> pieces) {
  if (!pieces) return;
  if (!g_console_writer.put({}, pieces, false)) write_line(*pieces);
}

void console_line(std::shared_ptr<const SpilledText> line) {
  if (!line) return;
  if (!g_console_writer.put({}, nullptr, false, line)) write_line(*line);
}

void start_console_writer() { g_console_writer.start(); }
void stop_console_writer() { g_console_writer.stop(); }

}  // namespace hs
