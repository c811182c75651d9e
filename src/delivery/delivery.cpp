#include "delivery/delivery.h"

#include "core/config.h"
#include "core/log.h"
#include "core/users.h"
#include "delivery/outbox.h"
#include "files/files_run.h"
#include "files/json_files.h"
#include "files/text_export.h"

#include <atomic>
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

// The file modes: the orders file (or one file per document) or the text
// files. The outbox entries go once everything is on disk there.
void write_out(const std::string& mode, json orders_out, std::vector<fs::path> entries, const json& settings) {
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
    try {
      write_json(
          orders_out, settings, orders_writer(),
          [entries, let_go] {
            // Removed before it is let go: a retry never sees it on disk and free.
            for (const auto& entry : entries) outbox_remove(entry);
            let_go();
            if (!g_retry_wanted) return;
            std::function<void()> retry_soon;
            {
              std::lock_guard lock(g_outbox_mutex);
              retry_soon = g_retry_soon;
            }
            if (retry_soon) retry_soon();
          },
          [entries, let_go, documents] {
            let_go();
            waiting_in_outbox(entries, documents);
          });
    } catch (...) {
      let_go();
      throw;
    }
  } else if (write_txt(orders_out, settings, text_files_encoding())) {
    for (const auto& entry : entries) outbox_remove(entry);
  } else {
    waiting_in_outbox(entries, documents);
  }
}

}  // namespace

bool delivers_to_files(std::string_view mode) { return mode == "json" || mode == "txt"; }

void deliver_to_files(const std::string& mode, const json& orders_out, const fs::path& entry, const json& settings) {
  if (delivers_to_files(mode)) write_out(mode, orders_out, {entry}, settings);
}

void deliver_to_manager(Connection& manager, json orders_out, const fs::path& entry) {
  json upload = json::object();
  upload["action"] = "upload";
  upload["orders"] = std::move(orders_out);
  std::function<void()> delivered;
  if (!entry.empty()) delivered = [entry] { outbox_remove(entry); };
  user_send_messsage(manager, upload, true, std::move(delivered));
}

std::size_t deliver_outbox_to(Connection& manager) {
  std::size_t sent = 0;
  for (OutboxEntry& entry : outbox_pending()) {
    if (delivers_to_files(entry.mode)) continue;
    deliver_to_manager(manager, std::move(entry.orders), entry.path);
    ++sent;
  }
  return sent;
}

void redeliver_outbox(const json& settings) {
  g_retry_wanted = false;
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
