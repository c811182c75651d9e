#include "delivery/journal.h"

#include "core/clock.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/whole_file.h"
#include "delivery/outbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace hs {
namespace {

namespace fs = std::filesystem;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr std::int64_t KEEP_SECONDS = std::int64_t{JOURNAL_KEEP_DAYS} * 24 * 3600;

std::vector<fs::path> entry_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec))
    if (item.path().extension() == ".json" && item.path().filename() != JOURNAL_RETIRED_FILE &&
        item.is_regular_file(ec))
      files.push_back(item.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

json JournalRecord::to_json() const {
  json out = json::object();
  out["number"] = number;
  out["session"] = session;
  out["time"] = time;
  out["unix_time"] = unix_time;
  out["document"] = document;
  out["type"] = type;
  out["title"] = title;
  out["digest"] = digest;
  return out;
}

std::optional<JournalRecord> JournalRecord::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* number = member(value, "number");
  const json* digest = member(value, "digest");
  // Read back, a number may come as signed or unsigned.
  if (!number || !number->is_number_integer() || number->get<std::int64_t>() < 0 || !digest || !digest->is_string())
    return std::nullopt;
  JournalRecord record;
  record.number = number->get<std::uint64_t>();
  record.digest = digest->get<std::string>();
  record.session = value_or(value, "session", "").is_string() ? value_or(value, "session", "").get<std::string>() : "";
  record.time = value_or(value, "time", "").is_string() ? value_or(value, "time", "").get<std::string>() : "";
  const json unix_time = value_or(value, "unix_time", 0);
  record.unix_time = unix_time.is_number_integer() ? unix_time.get<std::int64_t>() : 0;
  record.document = value_or(value, "document", nullptr);
  record.type = value_or(value, "type", nullptr);
  record.title = value_or(value, "title", nullptr);
  return record;
}

DeliveryJournal::DeliveryJournal(fs::path data_folder)
    : data_folder_(std::move(data_folder)), folder_(data_folder_ / JOURNAL_DIR) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const fs::path marks = folder_ / JOURNAL_RETIRED_FILE;
  if (fs::exists(marks, ec)) {
    try {
      json value = parse_json(read_whole_file(marks));
      if (!value.is_object()) throw std::runtime_error("a record of marks is expected, not " + compact_text(value));
      for (auto it = value.begin(); it != value.end(); ++it)
          if (it.value().is_number_integer() && it.value().get<std::int64_t>() >= 0)
            retired_through_[it.key()] = it.value().get<std::uint64_t>();
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Unreadable delivery journal marks " + marks.string() + ":", std::string(e.what()));
    }
  }
  for (const auto& [device, through] : retired_through_) last_number_ = std::max(last_number_, through);
  read_entries(folder_, true);
  read_entries(data_folder_ / OUTBOX_DIR, false);
  purge_locked(unix_now());
}

void DeliveryJournal::read_entries(const fs::path& folder, bool settled) {
  for (const fs::path& path : entry_files(folder)) {
    json value;
    try {
      value = parse_json(read_whole_file(path));
    } catch (const std::exception& e) {
      // The outbox reports its own unreadable entries.
      if (settled) log_as(LogKind::error, "Unreadable delivery journal file " + path.string() + ":", std::string(e.what()));
      continue;
    }
    const json device = value_or(value, "device", "");
    const json* taken = member(value, "taken");
    if (!device.is_string() || !taken || !taken->is_array()) continue;
    Entry entry{device.get<std::string>(), {}, settled};
    for (const json& item : *taken)
      if (auto record = JournalRecord::from_json(item)) {
        last_number_ = std::max(last_number_, record->number);
        entry.records.push_back(std::move(*record));
      }
    entries_[path.filename().string()] = std::move(entry);
  }
}

bool DeliveryJournal::live(const std::string& device, const JournalRecord& record, std::int64_t now) const {
  auto mark = retired_through_.find(device);
  if (mark != retired_through_.end() && record.number <= mark->second) return false;
  return record.unix_time > now - KEEP_SECONDS;
}

void DeliveryJournal::purge_locked(std::int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    std::erase_if(entry.records, [&](const JournalRecord& r) { return !live(entry.device, r, now); });
    if (!entry.records.empty()) {
      ++it;
      continue;
    }
    if (entry.settled) {
      std::error_code ec;
      fs::remove(folder_ / it->first, ec);
      if (ec) {
        log_as(LogKind::error, "Unable to remove delivery journal file " + (folder_ / it->first).string() + ":",
               ec.message());
        ++it;
        continue;
      }
    }
    // An outbox entry stays where it is (its documents wait); only its
    // records are no longer looked at.
    it = entries_.erase(it);
  }
}

std::optional<JournalRecord> DeliveryJournal::find(const std::string& device, const json& document, const json& type,
                                                   const json& title, std::string_view digest) const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = unix_now();
  for (const auto& [name, entry] : entries_) {
    if (entry.device != device) continue;
    for (const JournalRecord& record : entry.records)
      if (record.digest == digest && record.document == document && record.type == type && record.title == title &&
          live(device, record, now))
        return record;
  }
  return std::nullopt;
}

void DeliveryJournal::stamp(std::vector<JournalRecord>& records, const std::string& session) {
  std::lock_guard lock(mutex_);
  const std::string time = state_time_text();
  const std::int64_t now = unix_now();
  for (JournalRecord& record : records) {
    record.number = ++last_number_;
    record.session = session;
    record.time = time;
    record.unix_time = now;
  }
}

void DeliveryJournal::hold(const fs::path& entry, const std::string& device, std::vector<JournalRecord> records) {
  if (records.empty()) return;
  std::lock_guard lock(mutex_);
  entries_[entry.filename().string()] = Entry{device, std::move(records), false};
}

void DeliveryJournal::settle(const fs::path& entry) {
  const std::string name = entry.filename().string();
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    purge_locked(unix_now());
    auto it = entries_.find(name);
    keep = it != entries_.end() && !it->second.settled;
  }
  // The files are moved outside the lock: the synchronisations' look-ups
  // do not wait for the disk.
  if (!keep) {
    std::error_code ec;
    if (!fs::remove(entry, ec) && ec) throw FileError(ec.value(), entry);
    return;
  }
  FSPath::ensure_dirs(folder_);
  const fs::path target = folder_ / name;
  if (::rename(entry.c_str(), target.c_str()) != 0) throw FileError(errno, entry);
  // The move must survive a power loss, or the documents would be
  // delivered again. One rename is one change of the file system's
  // journal: flushing the folder it went into flushes it whole.
  flush_folder(folder_);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    it->second.settled = true;
    return;
  }
  // Retired meanwhile.
  std::error_code ec;
  fs::remove(target, ec);
}

std::uint64_t DeliveryJournal::mark() const {
  std::lock_guard lock(mutex_);
  return last_number_;
}

void DeliveryJournal::retire(const std::string& device, std::uint64_t through) {
  std::lock_guard lock(mutex_);
  std::uint64_t& mark = retired_through_[device];
  if (through <= mark) return;
  mark = through;
  write_marks_locked();
  purge_locked(unix_now());
}

void DeliveryJournal::write_marks_locked() {
  json marks = json::object();
  for (const auto& [device, through] : retired_through_) marks[device] = through;
  try {
    FSPath::ensure_dirs(folder_);
    // Unflushed: this runs on the event loop at the end of every exchange.
    // Marks lost to a power cut only keep records a while longer.
    replace_file(folder_ / JOURNAL_RETIRED_FILE, compact_text(marks), /*flush=*/false);
  } catch (const std::exception& e) {
    log_as(LogKind::error, "Unable to write delivery journal marks " + (folder_ / JOURNAL_RETIRED_FILE).string() + ":",
           std::string(e.what()));
  }
}

std::size_t DeliveryJournal::records(const std::string& device) const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = unix_now();
  std::size_t count = 0;
  for (const auto& [name, entry] : entries_)
    if (device.empty() || entry.device == device)
      for (const JournalRecord& record : entry.records) count += live(entry.device, record, now) ? 1 : 0;
  return count;
}

}  // namespace hs
