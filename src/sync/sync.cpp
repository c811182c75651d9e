#include "sync/sync.h"

#include "core/common.h"
#include "core/config.h"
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
#include <cctype>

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

std::string capitalised(const std::string& name) {
  std::string out = name;
  // Kind names are ASCII in practice; other bytes are left as they are.
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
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
    std::string type = name;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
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

// The file modes: the orders file (or one file per document) or the text
// files. The outbox entry goes once everything is on disk there.
void deliver_to_files(const std::string& mode, json orders_out, const fs::path& entry) {
  if (mode == "json") {
    write_json(orders_out, *SETTINGS, orders_writer(), [entry] {
      if (!entry.empty()) outbox_remove(entry);
    });
  } else if (write_txt(orders_out) && !entry.empty()) {
    outbox_remove(entry);
  }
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
  DB db(FSPath().join(session_id + ".db"));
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
      in.orders = load_json_binary(ORDERS_IN_PATH);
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
  if (mode == "json" || mode == "txt") deliver_to_files(mode, orders_out, entry);
  else if (outbox_entry) *outbox_entry = entry;
  return orders_out;
}

void redeliver_outbox() {
  for (OutboxEntry& entry : outbox_pending()) {
    if (entry.mode != "json" && entry.mode != "txt") continue;
    log("Delivering closed documents kept from an earlier run:", entry.path);
    try {
      deliver_to_files(entry.mode, std::move(entry.orders), entry.path);
    } catch (const std::exception& e) {
      // A writer's configuration fault must not keep the server down; the
      // entry stays for the next start.
      log_as(LogKind::error, "Unable to deliver " + entry.path.string() + ":", std::string(e.what()));
    }
  }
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
