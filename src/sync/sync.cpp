#include "sync/sync.h"

#include "core/common.h"
#include "core/config.h"
#include "core/letter_case.h"
#include "core/log.h"
#include "core/users.h"
#include "files/files_run.h"
#include "files/json_files.h"
#include "files/text_export.h"
#include "files/text_import.h"
#include "sync/dbo.h"
#include "sync/merge.h"
#include "sync/orders_out.h"
#include "sync/outbox.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

namespace hs {
namespace {

struct Incoming {
  json goods = json::array();
  json orders = json::array();
  json users = json::array();
  json cells = json::array();
};

json list_or_empty(const json* value) { return value && !value->is_null() ? *value : json::array(); }

// The precision at handheld.settings.common.precision: 0 when it or a
// member on the way is absent (a null on the way counts as absent).
std::optional<int> read_precision(const json& session, json& shown) {
  const json* at = &session;
  for (const char* key : {"handheld", "settings", "common"}) {
    at = member(*at, key);
    if (!at || at->is_null()) return HH_DEFAULT_PRECISION;
  }
  const json* precision = member(*at, "precision");
  if (!precision) return HH_DEFAULT_PRECISION;
  shown = *precision;
  // Whole numbers only: a text, a fraction or a boolean is refused.
  if (precision->is_number_integer() || precision->is_number_unsigned()) {
    auto value = precision->get<long long>();
    for (int allowed : HH_AVAILABLE_PRECISION_LIST)
      if (value == allowed) return allowed;
  } else if (precision->is_number_float()) {
    double value = precision->get<double>();
    for (int allowed : HH_AVAILABLE_PRECISION_LIST)
      if (value == allowed) return allowed;
  }
  return std::nullopt;
}

bool has_length(const json& value) {
  return (value.is_object() || value.is_array() || value.is_string()) &&
         (value.is_string() ? !value.get_ref<const std::string&>().empty() : !value.empty());
}

// Incoming documents from the per-kind folders "{Kind}/in/*.txt" under the
// goods root, skipping those the copy already holds.
json text_documents(const json& session, const std::unordered_set<std::string>& present) {
  json documents = json::array();
  std::vector<std::string> kinds;
  const json* list = member_path(session, "handheld.config.DocumentsList");
  if (list && list->is_object()) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      const json* podbor = member_path(it.value(), "parameters.podbor");
      if (podbor && has_length(*podbor)) kinds.push_back(capitalised(it.key()));
    }
  }
  if (kinds.empty()) return documents;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(GOODS_ROOT_PATH, ec)) {
    std::string name = folder.path().filename().string();
    if (std::find(kinds.begin(), kinds.end(), name) == kinds.end()) continue;
    fs::path in = folder.path() / "in";
    if (!fs::is_directory(in, ec)) continue;
    std::string type = lower_cased(name);
    for (const auto& file : fs::directory_iterator(in, ec)) {
      std::string file_name = file.path().filename().string();
      if (!file.is_regular_file(ec) || file_name.size() < 4 || file_name.substr(file_name.size() - 4) != ".txt")
        continue;
      std::string title = file_name.substr(0, file_name.size() - 4);
      if (present.count(type + "|" + title)) continue;
      json document = json::object();
      document["title"] = title;
      document["type"] = type;
      document["list"] = load_txt_binary(file.path(), "orders");
      documents.push_back(std::move(document));
    }
  }
  return documents;
}

// Outbox entries whose documents a writer holds: a retry leaves them to
// it, or the orders file would get them twice. Shared with the writer
// thread, which lets go of them.
std::mutex g_outbox_mutex;
std::set<fs::path> g_held_by_writer;
// Something was given up since the last retry pass.
std::atomic<bool> g_retry_wanted{false};
// Set once at start-up, before the writer thread runs.
std::chrono::seconds g_retry_interval = std::chrono::seconds(OUTBOX_RETRY_INTERVAL_DEFAULT);
std::function<void(std::function<void()>)> g_post_to_loop;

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
void deliver_to_files(const std::string& mode, json orders_out, std::vector<fs::path> entries) {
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
          orders_out, *SETTINGS, orders_writer(),
          [entries, let_go] {
            // Removed before it is let go: a retry never sees it on disk and free.
            for (const auto& entry : entries) outbox_remove(entry);
            let_go();
            if (!g_retry_wanted) return;
            std::function<void(std::function<void()>)> post;
            {
              std::lock_guard lock(g_outbox_mutex);
              post = g_post_to_loop;
            }
            if (post) post(retry_outbox);
          },
          [entries, let_go, documents] {
            let_go();
            waiting_in_outbox(entries, documents);
          });
    } catch (...) {
      let_go();
      throw;
    }
  } else if (write_txt(orders_out)) {
    for (const auto& entry : entries) outbox_remove(entry);
  } else {
    waiting_in_outbox(entries, documents);
  }
}

// A pulled copy SQLite would open and then find no table in.
void check_pulled_copy(const fs::path& path, const json& session) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;  // DB reports it
  std::string problem;
  auto size = fs::file_size(path, ec);
  if (!ec && size == 0) {
    problem = "is empty (0 bytes)";
  } else {
    // Every SQLite database file begins with these 16 bytes.
    static constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};
    std::string head(SQLITE_HEADER.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in) return;  // DB reports it
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head != SQLITE_HEADER) problem = "is not an SQLite database";
  }
  if (problem.empty()) return;
  json device = value_or(session, "deviceId", nullptr);
  if (!truthy(device)) device = value_or(session, "handheld.deviceId", nullptr);
  std::string ip = log_text(value_or(session, "handheld.ip", ""));
  throw std::runtime_error("The database pulled from device " + log_text(device) + (ip.empty() ? "" : " (" + ip + ")") +
                           " " + problem + "; nothing was synchronised and the device keeps its database");
}

std::int64_t power_of_ten(int exponent) {
  std::int64_t value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

}  // namespace

json sync_handheld(json& session, fs::path* outbox_entry) {
  if (outbox_entry) outbox_entry->clear();
  const json& settings = *SETTINGS;
  // 1, 2. Refusals come before the copy is touched.
  json type = value_or(settings, "server.sync-format.type", std::string(SYNC_TYPE_DEFAULT));
  json shown = nullptr;
  std::optional<int> precision = read_precision(session, shown);
  if (!precision) {
    log("Wrong precision in handheld ID " + log_text(value_or(session, "handheld.deviceId", "")) + " settings: ",
        shown);
    return nullptr;
  }
  json representation =
      value_or(settings, "server.sync-format.packages.representation", std::string(DEFAULT_PACKAGE_REPRESENTATION));
  if (!representation.is_string() ||
      std::find(PACKAGE_REPRESENTATION_AVAILABLE.begin(), PACKAGE_REPRESENTATION_AVAILABLE.end(),
                representation.get<std::string>()) == PACKAGE_REPRESENTATION_AVAILABLE.end()) {
    log("Wrong package representation: " + log_text(representation) + ". Please, check settings.");
    return nullptr;
  }

  // 3. The local copy.
  const std::string session_id = value_or(session, "id", "").get<std::string>();
  const fs::path copy = FSPath().join(session_id + ".db");
  check_pulled_copy(copy, session);
  DB db(copy);
  if (write_only_difference(settings)) db.plan_clean_up();

  // 4, 5. The accounting side's data.
  Incoming in;
  const std::string mode = type.is_string() ? type.get<std::string>() : "";
  if (mode == "api") {
    log("Starting handheld sync with API way.");
    json data = session.contains("server_data") ? session["server_data"] : json(nullptr);
    session.erase("server_data");
    if (data.is_object()) {
      in.goods = list_or_empty(member(data, "goods"));
      in.orders = list_or_empty(member(data, "orders"));
      in.users = list_or_empty(member(data, "users"));
      in.cells = list_or_empty(member(data, "cells"));
    }
  } else {
    log("Starting handheld FILE sync.");
    if (mode == "json") {
      in.cells = load_json_binary(CELLS_PATH);
      in.users = load_json_binary(USERS_PATH);
      in.goods = load_json_binary(GOODS_PATH);
      // Before anything is taken out of the copy: a file of the wrong
      // shape ends the synchronisation while the device still has it all.
      in.orders = load_orders_in(ORDERS_IN_PATH);
    } else if (mode == "txt") {
      const auto& present = db.documents();  // taken before the clean-up removes anything
      in.goods = load_txt_binary(GOODS_PATH, "goods");
      in.users = load_txt_binary(USERS_PATH, "users");
      in.cells = load_txt_binary(CELLS_PATH, "cells");
      in.orders = text_documents(session, present);
    }
  }

  // 6, 7. Orders out, then the copy is cleaned. They go to the outbox at
  // once: from here on the device may get a copy without them.
  const std::int64_t multiplicator = power_of_ten(*precision);
  json orders_out = get_orders(db, multiplicator, representation.get<std::string>(), orders_out_options(settings));
  fs::path entry;
  if (!orders_out.empty()) entry = outbox_put(mode, session_id, orders_out);
  for (const auto& document : orders_out) {
    const json* title = member(document, "title");
    if (title && title->is_string()) CLOSED_ORDERS.insert(title->get<std::string>());
  }

  // 8. Documents taken out since the start never come back as new work.
  json orders_in = json::array();
  if (in.orders.is_array()) {
    for (const auto& document : in.orders) {
      const json* title = member(document, "title");
      std::string text = title && title->is_string() ? title->get<std::string>() : "";
      if (!CLOSED_ORDERS.count(text)) orders_in.push_back(document);
    }
  }
  log("ORDERS ->>[device]: ", orders_in);

  // 10-12. The merge.
  MergeOptions options = merge_options(settings);
  log("Prepairing goods");
  json goods = in.goods.is_array() ? std::move(in.goods) : json::array();
  GoodsMap goods_map = prepare_goods(db, std::move(goods), orders_in, options);
  log("building DB...");
  json users = in.users.is_array() ? in.users : json::array();
  json cells = in.cells.is_array() ? in.cells : json::array();
  RecordSets sets = build_db_records(db, goods_map, orders_in, users, cells, multiplicator, options);
  write_database(db, sets);
  db.close();

  // 13, 14. The accounting side gets them; the outbox lets go once they
  // are on disk there.
  log("ORDERS [device]->> :", orders_out);
  if (mode == "json" || mode == "txt") deliver_to_files(mode, orders_out, {entry});
  else if (outbox_entry) *outbox_entry = entry;
  return orders_out;
}

void redeliver_outbox() {
  g_retry_wanted = false;
  // The orders file takes every waiting entry in one append, oldest first:
  // one read and one write however many there are.
  json orders = json::array();
  std::vector<fs::path> entries;
  auto deliver = [](const std::string& mode, json documents, std::vector<fs::path> paths) {
    try {
      deliver_to_files(mode, std::move(documents), paths);
    } catch (const std::exception& e) {
      // A writer's configuration fault must not keep the server down; the
      // entries stay for the next pass.
      log_as(LogKind::error, "Unable to deliver " + entry_names(paths) + ":", std::string(e.what()));
      g_retry_wanted = true;
    }
  };
  for (OutboxEntry& entry : outbox_pending()) {
    if (entry.mode != "json" && entry.mode != "txt") continue;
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

void retry_outbox() {
  if (g_retry_wanted) redeliver_outbox();
}

void keep_outbox_moving(std::chrono::seconds interval, std::function<void(std::function<void()>)> post_to_loop) {
  std::lock_guard lock(g_outbox_mutex);
  g_retry_interval = interval;
  g_post_to_loop = std::move(post_to_loop);
}

std::size_t deliver_outbox_to(Connection& manager) {
  std::size_t sent = 0;
  for (OutboxEntry& entry : outbox_pending()) {
    if (entry.mode == "json" || entry.mode == "txt") continue;
    json upload = json::object();
    upload["action"] = "upload";
    upload["orders"] = std::move(entry.orders);
    user_send_messsage(manager, upload, true, [path = entry.path] { outbox_remove(path); });
    ++sent;
  }
  return sent;
}

}  // namespace hs
