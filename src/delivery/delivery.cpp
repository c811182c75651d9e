#include "delivery/delivery.h"

#include "core/config.h"
#include "core/fs_path.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/whole_file.h"
#include "core/users.h"
#include "delivery/outbox.h"
#include "files/files_run.h"
#include "files/json_files.h"
#include "files/text_export.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace hs {
namespace {

namespace fs = std::filesystem;

// Outbox entries whose documents a writer holds: a retry leaves them to
// it, or the orders file would get them twice. Shared with the writer
// thread, which lets go of them, and with the synchronisations' workers.
std::mutex g_outbox_mutex;
// One delivery to the files at a time: the synchronisations' (on workers,
// in their turns) and the loop's retry passes. Per-document files of one
// title are then written whole, one after the other.
std::mutex g_files_mutex;
std::set<fs::path> g_held_by_writer;
// Something was given up since the last retry pass.
std::atomic<bool> g_retry_wanted{false};
// Set once at start-up, before the writer thread runs.
std::chrono::seconds g_retry_interval = std::chrono::seconds(OUTBOX_RETRY_INTERVAL_DEFAULT);
std::function<void()> g_retry_soon;

std::string entry_names(const std::vector<fs::path>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ", ") + entry.filename().string();
  return out;
}

void waiting_in_outbox(const std::vector<fs::path>& entries, std::size_t documents) {
  if (entries.empty()) return;
  g_retry_wanted = true;
  std::chrono::seconds interval;
  {
    std::lock_guard lock(g_outbox_mutex);
    interval = g_retry_interval;
  }
  log_as(LogKind::warning, std::to_string(documents) + " closed documents wait in the outbox (" +
                               entry_names(entries) + ") and are written once the files can be written: tried again every " +
                               std::to_string(interval.count()) + " s and at once after the next successful write");
}

// The orders file's hand-over marker, "outbox/{entry}.writing": just
// before the writer replaces the orders file with a text holding these
// entries' documents it notes the text's digest here, and the marker goes
// once the entries have been let go. A marker found at the next start whose
// digest is the orders file's says that the process died between the two:
// the documents are in the file, and are not written again.
constexpr std::string_view MARKER_EXTENSION = ".writing";

fs::path marker_for(const std::vector<fs::path>& entries) {
  fs::path marker = entries.front();
  marker.replace_extension(MARKER_EXTENSION);
  return marker;
}

void write_marker(const fs::path& marker, const std::vector<fs::path>& entries, std::string_view bytes) {
  json names = json::array();
  for (const auto& entry : entries) names.push_back(entry.filename().string());
  json record = json::object();
  record["entries"] = std::move(names);
  record["sha256"] = sha256_hex(bytes);
  try {
    // Unflushed: it must outlive a crash of the process, which it does
    // once written; the orders file's own flush comes right after.
    replace_file(marker, compact_text(record), /*flush=*/false);
  } catch (const std::exception& e) {
    // The write goes on: should the process die right after it, these
    // documents would be written again at the next start.
    log_as(LogKind::error, "Unable to write the orders file's hand-over marker " + marker.string() + ":",
           std::string(e.what()));
  }
}

void remove_marker(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
}

// Start-up: the markers an earlier run left. Entries whose documents the
// orders file holds already are let go; the others wait to be written.
void settle_markers(const fs::path& outbox, const fs::path& orders_file) {
  std::error_code ec;
  std::vector<fs::path> markers;
  for (const auto& item : fs::directory_iterator(outbox, ec))
    if (item.path().extension() == MARKER_EXTENSION) markers.push_back(item.path());
  if (markers.empty()) return;
  std::string digest;
  try {
    digest = sha256_hex(read_whole_file(orders_file));
  } catch (const FileError&) {
    // No file: nothing of theirs is in it.
  }
  for (const fs::path& marker : markers) {
    json record;
    try {
      record = parse_json(read_whole_file(marker));
    } catch (const std::exception&) {
      remove_marker(marker);
      continue;
    }
    const json* entries = member(record, "entries");
    if (!digest.empty() && value_or(record, "sha256", "") == digest && entries && entries->is_array()) {
      for (const json& name : *entries) {
        if (!name.is_string()) continue;
        const fs::path entry = outbox / name.get<std::string>();
        if (!fs::exists(entry, ec)) continue;
        log("Closed documents of outbox entry " + name.get<std::string>() +
            " are in the orders file already (the server stopped before letting the entry go); not written again");
        outbox_remove(entry);
      }
    }
    remove_marker(marker);
  }
}

// Outbox entries on their way to a management client: each goes to one
// client only, until that client has it or has gone. Event-loop thread.
std::map<fs::path, std::weak_ptr<Connection>> g_claims;

// A claim lapses with its client's connection: the message never went whole.
bool claimed(const fs::path& entry) {
  auto it = g_claims.find(entry);
  if (it == g_claims.end()) return false;
  ConnectionPtr holder = it->second.lock();
  if (holder && holder->is_open()) return true;
  g_claims.erase(it);
  return false;
}

// The file modes: the orders file (or one file per document) or the text
// files. The outbox entries go once everything is on disk there.
// Returns the orders out as written (text mode: fitted by the templates).
json write_out(const std::string& mode, json orders_out, std::vector<fs::path> entries, const json& settings) {
  std::lock_guard files(g_files_mutex);
  std::erase(entries, fs::path());
  const std::size_t documents = orders_out.is_array() ? orders_out.size() : 0;
  if (mode == "json") {
    {
      std::lock_guard lock(g_outbox_mutex);
      g_held_by_writer.insert(entries.begin(), entries.end());
    }
    auto let_go = [entries] {
      std::lock_guard lock(g_outbox_mutex);
      for (const auto& entry : entries) g_held_by_writer.erase(entry);
    };
    const fs::path marker = entries.empty() ? fs::path() : marker_for(entries);
    std::function<void(std::string_view)> note;
    if (!entries.empty()) note = [marker, entries](std::string_view bytes) { write_marker(marker, entries, bytes); };
    try {
      write_json(
          orders_out, settings, orders_writer(),
          [entries, let_go, marker] {
            // Removed before it is let go: a retry never sees it on disk and free.
            for (const auto& entry : entries) outbox_remove(entry);
            if (!marker.empty()) remove_marker(marker);
            let_go();
            if (!g_retry_wanted) return;
            std::function<void()> retry_soon;
            {
              std::lock_guard lock(g_outbox_mutex);
              retry_soon = g_retry_soon;
            }
            if (retry_soon) retry_soon();
          },
          [entries, let_go, documents, marker] {
            if (!marker.empty()) remove_marker(marker);
            let_go();
            waiting_in_outbox(entries, documents);
          },
          std::move(note));
    } catch (...) {
      let_go();
      throw;
    }
  } else if (write_txt(orders_out, settings, text_files_encoding())) {
    for (const auto& entry : entries) outbox_remove(entry);
  } else {
    waiting_in_outbox(entries, documents);
  }
  return orders_out;
}

}  // namespace

bool delivers_to_files(std::string_view mode) { return mode == "json" || mode == "txt"; }

json deliver_to_files(const std::string& mode, json orders_out, const fs::path& entry, const json& settings) {
  if (!delivers_to_files(mode)) return orders_out;
  return write_out(mode, std::move(orders_out), {entry}, settings);
}

void deliver_to_manager(const ConnectionPtr& manager, json orders_out, const fs::path& entry) {
  json upload = json::object();
  upload["action"] = "upload";
  std::function<void()> delivered;
  if (!entry.empty()) {
    std::error_code ec;
    if (claimed(entry) || !fs::exists(entry, ec)) {
      // A client has them, or is being sent them: not twice.
      orders_out = json::array();
    } else {
      g_claims[entry] = manager;
      delivered = [entry] {
        outbox_remove(entry);
        g_claims.erase(entry);
      };
    }
  }
  upload["orders"] = std::move(orders_out);
  user_send_messsage(*manager, upload, true, std::move(delivered));
}

std::size_t deliver_outbox_to(const ConnectionPtr& manager) {
  std::size_t sent = 0;
  for (OutboxEntry& entry : outbox_pending()) {
    if (delivers_to_files(entry.mode) || claimed(entry.path)) continue;
    deliver_to_manager(manager, std::move(entry.orders), entry.path);
    ++sent;
  }
  return sent;
}

void redeliver_outbox(const json& settings) {
  g_retry_wanted = false;
  {
    // A marker of a write still under way is the writer's.
    std::lock_guard lock(g_outbox_mutex);
    if (g_held_by_writer.empty()) settle_markers(FSPath().join(OUTBOX_DIR), orders_writer().path());
  }
  // The orders file takes every waiting entry in one append, oldest first:
  // one read and one write however many there are.
  json orders = json::array();
  std::vector<fs::path> entries;
  auto deliver = [&settings](const std::string& mode, json documents, std::vector<fs::path> paths) {
    try {
      write_out(mode, std::move(documents), paths, settings);
    } catch (const std::exception& e) {
      // A writer's configuration fault must not keep the server down; the
      // entries stay for the next pass.
      log_as(LogKind::error, "Unable to deliver " + entry_names(paths) + ":", std::string(e.what()));
      g_retry_wanted = true;
    }
  };
  for (OutboxEntry& entry : outbox_pending()) {
    if (!delivers_to_files(entry.mode)) continue;
    {
      std::lock_guard lock(g_outbox_mutex);
      if (g_held_by_writer.count(entry.path)) continue;
    }
    log("Delivering closed documents kept in the outbox:", entry.path);
    if (entry.mode == "txt") {
      deliver("txt", std::move(entry.orders), {entry.path});
      continue;
    }
    if (entry.orders.is_array())
      for (auto& document : entry.orders) orders.push_back(std::move(document));
    entries.push_back(entry.path);
  }
  if (!entries.empty()) deliver("json", std::move(orders), std::move(entries));
}

void retry_outbox(const json& settings) {
  if (g_retry_wanted) redeliver_outbox(settings);
}

void keep_outbox_moving(std::chrono::seconds interval, std::function<void()> retry_soon) {
  std::lock_guard lock(g_outbox_mutex);
  g_retry_interval = interval;
  g_retry_soon = std::move(retry_soon);
}

}  // namespace hs
