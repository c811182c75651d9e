#include "delivery/outbox.h"

#include "core/clock.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/whole_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace hs {
namespace {

std::atomic<unsigned> g_sequence{0};

// The waiting entries as the status page counts them, by path (whose
// name begins with the entry's time, so the first is the oldest).
struct Tally {
  std::string mode;
  std::size_t documents = 0;
};
std::mutex g_tally_mutex;
std::map<fs::path, Tally> g_tally;  // guarded by g_tally_mutex
// Delivered entries that could not be let go (guarded by g_tally_mutex):
// never handed out again in this run.
std::set<fs::path> g_delivered;

std::size_t documents_in(const json& orders) { return orders.is_array() ? orders.size() : 0; }

// "2026-05-04T10-20-30-..." gives "2026-05-04 10:20:30".
std::string entry_time(const fs::path& entry) {
  std::string name = entry.filename().string();
  if (name.size() < 19 || name[10] != 'T') return name;
  std::string t = name.substr(0, 19);
  t[10] = ' ';
  t[13] = ':';
  t[16] = ':';
  return t;
}

void write_durably(const fs::path& path, const std::string& text) {
  try {
    replace_file(path, text);
  } catch (const FileError& e) {
    fs::path named = path;
    if (e.temporary()) named += ".tmp";
    throw std::runtime_error("Unable to write outbox entry " + named.string() + ": " + std::strerror(e.code().value()));
  }
}

std::string stamp() {
  std::string t = state_time_text();
  t.resize(19);
  for (char& c : t)
    if (c == ' ' || c == ':') c = c == ' ' ? 'T' : '-';
  return t;
}

}  // namespace

fs::path outbox_put(std::string_view mode, std::string_view session_id, const json& orders,
                    const fs::path& data_folder, const std::string& device, std::vector<JournalRecord> taken) {
  fs::path folder = FSPath(data_folder).join(OUTBOX_DIR);
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06u", g_sequence++ % 1000000);
  fs::path path = folder / (stamp() + "-" + std::string(session_id) + "-" + seq + ".json");
  json entry = json::object();
  entry["mode"] = std::string(mode);
  entry["orders"] = orders;
  if (!taken.empty()) {
    // In the same write as the documents: a document is known to the
    // journal exactly while it waits here or has been delivered.
    entry["device"] = device;
    json records = json::array();
    for (const JournalRecord& record : taken) records.push_back(record.to_json());
    entry["taken"] = std::move(records);
  }
  write_durably(path, compact_text(entry));
  delivery_journal(data_folder).hold(path, device, std::move(taken));
  std::lock_guard lock(g_tally_mutex);
  g_tally[path] = {std::string(mode), documents_in(orders)};
  return path;
}

void outbox_remove(const fs::path& entry) {
  try {
    delivery_journal(entry.parent_path().parent_path()).settle(entry);
  } catch (const std::exception& e) {
    log_as(LogKind::error, "Unable to let go of delivered outbox entry " + entry.string() + ":", std::string(e.what()));
    std::lock_guard lock(g_tally_mutex);
    g_delivered.insert(entry);
    g_tally.erase(entry);
    return;
  }
  std::lock_guard lock(g_tally_mutex);
  g_tally.erase(entry);
  g_delivered.erase(entry);
}

OutboxFigures outbox_figures() {
  OutboxFigures figures;
  std::lock_guard lock(g_tally_mutex);
  for (const auto& [path, tally] : g_tally) {
    if (figures.oldest.empty()) figures.oldest = entry_time(path);
    ++figures.entries;
    figures.documents += tally.documents;
    figures.documents_by_mode[tally.mode] += tally.documents;
  }
  return figures;
}

std::vector<OutboxEntry> outbox_pending() {
  std::vector<fs::path> delivered;
  {
    std::lock_guard lock(g_tally_mutex);
    delivered.assign(g_delivered.begin(), g_delivered.end());
  }
  for (const fs::path& entry : delivered) outbox_remove(entry);
  std::vector<OutboxEntry> out;
  fs::path folder = FSPath().join(OUTBOX_DIR);
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".json" && item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    {
      std::lock_guard lock(g_tally_mutex);
      if (g_delivered.count(path)) continue;
    }
    try {
      json entry = parse_json(read_whole_file(path));
      out.push_back({path, entry.value("mode", ""), entry.value("orders", json::array())});
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Unreadable outbox entry " + path.string() + " kept:", std::string(e.what()));
    }
  }
  // Counted again from what was found; an entry put meanwhile (after the
  // listing) is still on disk and stays counted.
  std::lock_guard lock(g_tally_mutex);
  std::erase_if(g_tally, [](const auto& item) {
    std::error_code ec;
    return !fs::exists(item.first, ec) || g_delivered.count(item.first);
  });
  for (const OutboxEntry& entry : out) g_tally[entry.path] = {entry.mode, documents_in(entry.orders)};
  return out;
}

}  // namespace hs
