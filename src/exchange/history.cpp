#include "exchange/history.h"

#include "core/clock.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/whole_file.h"
#include "files/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace hs {
namespace {

namespace fs = std::filesystem;

std::string date_of(std::string_view time_text) { return std::string(time_text.substr(0, 10)); }

fs::path numbered(const fs::path& file, int n) {
  return n == 0 ? file : fs::path(file.string() + "." + std::to_string(n));
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

void History::roll_today() {
  std::string today = date_of(state_time_text());
  if (memory_.today.date == today) return;
  memory_.today = TodayFigures{};
  memory_.today.date = today;
}

void History::remember(const json& record) {
  // A delivery's line is no exchange.
  if (value_or(record, "kind", "") == "delivery") return;
  const json* device = member(record, "deviceId");
  const json* ended = member(record, "ended");
  if (!ended || !ended->is_string()) return;
  const std::string& end = ended->get_ref<const std::string&>();
  if (device && device->is_string() && !device->get_ref<const std::string&>().empty()) {
    memory_.last_exchange[device->get<std::string>()] = record;
    memory_.last_seen[device->get<std::string>()] = end;
  }
  roll_today();
  if (date_of(end) != memory_.today.date) return;
  std::string result = value_or(record, "result", "").is_string() ? value_or(record, "result", "").get<std::string>() : "";
  ++memory_.today.results[result];
  const json* seconds = member(record, "seconds");
  if (result == exchange_result::DONE && seconds && seconds->is_number())
    memory_.today.done_seconds.push_back(seconds->get<double>());
}

fs::path history_path() { return FSPath().join(HISTORY_DIR) / std::string(HISTORY_FILE_NAME); }

bool append_history_line(const fs::path& file, std::string_view line, long max_bytes, int backups) {
  std::string text(line);
  text += '\n';
  auto fail = [&](int err) {
    log_as(LogKind::error, "Unable to write exchange history " + file.string() + ":", errno_text(err));
    return false;
  };
  std::error_code ec;
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  auto open = [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); };
  int fd = open();
  if (fd < 0) return fail(errno);
  struct stat st {};
  // An empty file is never rotated, as with the log.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size + static_cast<long>(text.size()) >= max_bytes) {
    ::close(fd);
    rotate_backups(file, backups);
    fd = open();
    if (fd < 0) return fail(errno);
  }
  // One write: a line is whole in the file or not there at all (short of a
  // full disk, which is reported).
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return true;
}

// The record lists a document titled `title` among those it moved.
bool moved(const json& record, const std::string& title) {
  for (const char* side : {"out", "in"}) {
    const json* documents = member(record, side);
    if (!documents || !documents->is_array()) continue;
    for (const json& document : *documents) {
      const json* t = member(document, "title");
      if (t && (t->is_string() ? t->get_ref<const std::string&>() == title : name_text(t) == title)) return true;
    }
  }
  return false;
}

json newest_history(const fs::path& file, const std::optional<std::string>& device, std::size_t limit, int backups) {
  return newest_history(file, device, std::nullopt, limit, backups);
}

json newest_history(const fs::path& file, const std::optional<std::string>& device,
                    const std::optional<std::string>& document, std::size_t limit, int backups) {
  json out = json::array();
  // The device's id as every line of its own writes it, and the title's
  // text as a line writes it: most lines are passed over without being
  // parsed.
  const std::string needle = device ? "\"deviceId\": " + message_text(json(*device)) : std::string();
  const std::string quoted = document ? message_text(json(*document)) : std::string();
  const std::string title_needle = document ? quoted.substr(1, quoted.size() - 2) : std::string();
  for (int n = 0; n <= backups && out.size() < limit; ++n) {
    std::string text;
    try {
      text = read_whole_file(numbered(file, n));
    } catch (const FileError&) {
      continue;
    }
    std::size_t end = text.size();
    while (end > 0 && out.size() < limit) {
      std::size_t start = text.rfind('\n', end - 1);
      start = start == std::string::npos ? 0 : start + 1;
      std::string_view line(text.data() + start, end - start);
      end = start == 0 ? 0 : start - 1;
      if (line.empty() || (device && line.find(needle) == std::string_view::npos)) continue;
      if (document && line.find(title_needle) == std::string_view::npos) continue;
      try {
        json record = parse_json(line);
        if (!record.is_object()) continue;
        if (device && value_or(record, "deviceId", nullptr) != json(*device)) continue;
        if (document && !moved(record, *document)) continue;
        out.push_back(std::move(record));
      } catch (const JsonError&) {
        // A line cut short by a full disk, or written by hand.
      }
    }
  }
  return out;
}

void History::exchange_start(Connection& connection, const json& session) {
  ExchangeWatch& watch = connection.watch;
  if (watch.running) exchange_end(connection, session, exchange_result::FAILED, "started again before it ended");
  watch = ExchangeWatch{};
  watch.running = true;
  watch.started = local_now();
  watch.started_steady = std::chrono::steady_clock::now();
  watch.bytes_in_at_start = connection.bytes_in;
  watch.bytes_out_at_start = connection.bytes_out;
  watch_exchange_step(connection, session);
}

void watch_exchange_step(Connection& connection, const json& session) {
  ExchangeWatch& watch = connection.watch;
  if (!watch.running) return;
  const json* step = member_path(session, "current.step");
  std::string now_at = step && step->is_string() ? step->get<std::string>() : "";
  if (now_at == watch.step && watch.step_since != std::chrono::steady_clock::time_point{}) return;
  watch.step = std::move(now_at);
  watch.step_since = std::chrono::steady_clock::now();
}

void watch_exchange_sync(Connection& connection, const Delivered& delivered, const SyncReport& report) {
  ExchangeWatch& watch = connection.watch;
  watch.synced = true;
  watch.documents_out = delivered.orders_out.is_array() ? delivered.orders_out.size() : 0;
  watch.documents_in = report.documents_in;
  watch.refusal = report.refusal;
  watch.listed_out = delivered.listed;
  watch.listed_in = report.listed_in;
  watch.went = delivered.went;
  watch.entry = delivered.entry.string();
}

void History::exchange_end(Connection& connection, const json& session, std::string_view result,
                           const std::string& message) {
  ExchangeWatch& watch = connection.watch;
  if (!watch.running) return;
  std::string outcome(result);
  std::string text = message;
  if (outcome == exchange_result::DONE && watch.synced && !watch.refusal.empty()) {
    outcome = exchange_result::REFUSED;
    text = watch.refusal;
  }
  const std::string device = session_device(session);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watch.started_steady).count();
  json record = json::object();
  record["deviceId"] = device.empty() ? json(nullptr) : json(device);
  record["ip"] = connection.remote_ip();
  record["session"] = value_or(session, "id", nullptr);
  record["started"] = state_time_text(watch.started);
  record["ended"] = state_time_text();
  record["seconds"] = std::round(seconds * 1000) / 1000;
  record["result"] = outcome;
  record["message"] = text.empty() ? json(nullptr) : json(text);
  record["step"] = watch.step;
  record["bytes_up"] = since(connection.bytes_in, watch.bytes_in_at_start);
  record["bytes_down"] = since(connection.bytes_out, watch.bytes_out_at_start);
  record["documents_out"] = watch.documents_out;
  record["documents_in"] = watch.documents_in;
  // Where each document out went; a file only where it is one.
  json out = json::array();
  for (const json& listed : watch.listed_out) {
    json item = json::object();
    for (const char* name : {"title", "type", "lines"}) item[name] = value_or(listed, name, nullptr);
    item["went"] = watch.went;
    const json* file = member(listed, "file");
    if (file && watch.went != went::OUTBOX) item["file"] = *file;
    out.push_back(std::move(item));
  }
  const std::size_t listed = out.size();
  record["out"] = std::move(out);
  record["out_more"] = watch.documents_out - std::min(watch.documents_out, listed);
  const std::size_t listed_in = watch.listed_in.size();
  record["in"] = std::move(watch.listed_in);
  record["in_more"] = watch.documents_in - std::min(watch.documents_in, listed_in);
  watch = ExchangeWatch{};
  append(record);
  remember(record);
  run_.exchange_ended(outcome, seconds);
}

void History::append(const json& record) {
  // Ids, titles and messages come from outside: the message form keeps
  // every line plain ASCII whatever bytes they hold.
  const std::string line = message_text(record);
  std::lock_guard lock(append_mutex_);
  append_history_line(file_, line);
}

void History::note_delivery(const json& record) { append(record); }

void History::connection_end(Connection& connection, const json& session, const std::string& reason) {
  exchange_end(connection, session, exchange_result::FAILED,
                     reason.empty() ? "the connection closed during the exchange" : reason);
  if (value_or(session, "path", "") != "api") {
    run_.gone_bytes_up += connection.bytes_in;
    run_.gone_bytes_down += connection.bytes_out;
  }
  std::string device = session_device(session);
  if (!device.empty() && value_or(session, "path", "") != "api")
    memory_.last_seen[device] = state_time_text();
}

const HistoryMemory& History::memory() {
  roll_today();
  return memory_;
}

History::History(fs::path file) : file_(std::move(file)) {
  for (int n = HISTORY_BACKUP_COUNT; n >= 0; --n) {
    std::string text;
    try {
      text = read_whole_file(numbered(file_, n));
    } catch (const FileError&) {
      continue;
    }
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      try {
        json record = parse_json(line);
        if (record.is_object()) remember(record);
      } catch (const JsonError&) {
      }
    }
  }
}

}  // namespace hs
