#include "sync/sync.h"

#include "core/settings.h"
#include "core/fs_path.h"
#include "core/config.h"
#include "core/letter_case.h"
#include "core/log.h"
#include "core/users.h"
#include "delivery/delivery.h"
#include "delivery/journal.h"
#include "delivery/outbox.h"
#include "files/json_files.h"
#include "files/text_import.h"
#include "sync/dbo.h"
#include "sync/merge.h"
#include "sync/orders_out.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace hs {
namespace {

struct Incoming {
  json goods = json::array();
  // The goods file's records instead, which other synchronisations reading
  // it at the same time may hold: read-only. The goods map views them: held
  // until the synchronisation ends.
  std::shared_ptr<const MadeFromList<SharedGoods>> shared_goods;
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
json text_documents(const json& session, const fs::path& goods_root, const std::unordered_set<std::string>& present,
                    const json& settings, const std::string& encoding) {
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
  for (const auto& folder : fs::directory_iterator(goods_root, ec)) {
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
      document["list"] = load_txt_binary(file.path(), "orders", settings, encoding);
      documents.push_back(std::move(document));
    }
  }
  return documents;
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

std::shared_ptr<const MadeFromList<SharedGoods>> SyncInputs::goods(const std::filesystem::path& file,
                                                                  const std::filesystem::path& spill_folder) {
  return files_.load_made<SharedGoods>(
      file, [spill_folder](JsonList&& list) { return shared_goods(std::move(list), spill_folder); });
}

std::size_t SyncJob::input_bytes() const {
  std::error_code ec;
  auto size_of = [&](const fs::path& path) -> std::size_t {
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  };
  std::size_t bytes = size_of(FSPath(data_folder).join(value_or(session, "id", "").get<std::string>() + ".db"));
  if (delivers_to_files(mode))
    for (const fs::path* path : {&goods, &users, &cells, &orders_in}) bytes += size_of(*path);
  return bytes;
}

std::string sync_type(const json& settings) {
  const json* value = member_path(settings, "server.sync-format.type");
  if (!value || value->is_null()) return std::string(SYNC_TYPE_DEFAULT);
  std::string accepted;
  for (std::string_view type : SYNC_TYPES_AVAILABLE) {
    if (value->is_string() && value->get_ref<const std::string&>() == type) return std::string(type);
    accepted += (accepted.empty() ? "" : ", ") + std::string(type);
  }
  throw std::runtime_error("server.sync-format.type must be one of " + accepted + ", not " + message_text(*value));
}

bool is_package_representation(const json& value) {
  return value.is_string() && std::find(PACKAGE_REPRESENTATION_AVAILABLE.begin(), PACKAGE_REPRESENTATION_AVAILABLE.end(),
                                        value.get<std::string>()) != PACKAGE_REPRESENTATION_AVAILABLE.end();
}

std::optional<SyncJob> prepare_sync(json& session, const json& settings, SyncReport* report) {
  // An unknown type would read nothing and write the orders out nowhere,
  // while the clean-up still took the closed documents off the device:
  // the synchronisation fails before the copy is opened.
  std::string mode;
  try {
    mode = sync_type(settings);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + "; nothing was synchronised and the device keeps its database");
  }
  // The device's precision and the package representation are refused
  // before the copy is touched.
  json shown = nullptr;
  std::optional<int> precision = read_precision(session, shown);
  if (!precision) {
    log("Wrong precision in handheld ID " + log_text(value_or(session, "handheld.deviceId", "")) + " settings: ",
        shown);
    if (report) report->refusal = "Wrong precision " + log_text(shown);
    return std::nullopt;
  }
  json representation =
      value_or(settings, "server.sync-format.packages.representation", std::string(DEFAULT_PACKAGE_REPRESENTATION));
  if (!is_package_representation(representation)) {
    log("Wrong package representation: " + log_text(representation) + ". Please, check settings.");
    if (report) report->refusal = "Wrong package representation: " + log_text(representation);
    return std::nullopt;
  }

  SyncJob job;
  job.settings = json::object();
  if (const json* server = member(settings, "server")) job.settings["server"] = *server;
  job.precision = *precision;
  job.representation = representation.get<std::string>();
  job.mode = std::move(mode);
  job.session = json::object();
  for (const char* name : {"id", "deviceId", "handheld"})
    if (const json* value = member(session, name)) job.session[name] = *value;
  if (job.mode == "api") {
    // Taken out of the record: the data is used once.
    job.session["server_data"] = session.contains("server_data") ? std::move(session["server_data"]) : json(nullptr);
    session.erase("server_data");
  }
  job.data_folder = FSPath().root();
  job.goods = GOODS_PATH;
  job.goods_root = GOODS_ROOT_PATH;
  job.users = USERS_PATH;
  job.cells = CELLS_PATH;
  job.orders_in = ORDERS_IN_PATH;
  return job;
}

namespace {

// The accounting side's data, from the management client or the files.
void read_incoming(SyncJob& job, DB& db, Delivery& delivery, SyncInputs& inputs, Incoming& in) {
  const json& settings = job.settings;
  json& session = job.session;
  if (job.mode == "api") {
    log("Starting handheld sync with API way.");
    json data = session.contains("server_data") ? std::move(session["server_data"]) : json(nullptr);
    session.erase("server_data");
    if (data.is_object()) {
      in.goods = list_or_empty(member(data, "goods"));
      in.orders = list_or_empty(member(data, "orders"));
      in.users = list_or_empty(member(data, "users"));
      in.cells = list_or_empty(member(data, "cells"));
    }
    return;
  }
  log("Starting handheld FILE sync.");
  if (job.mode == "json") {
    in.cells = load_json_binary(job.cells);
    in.users = load_json_binary(job.users);
    in.shared_goods = inputs.goods(job.goods, job.data_folder);
    // Before anything is taken out of the copy: a file of the wrong
    // shape ends the synchronisation while the device still has it all.
    in.orders = load_orders_in(job.orders_in);
  } else if (job.mode == "txt") {
    const auto& present = db.documents();  // taken before the clean-up removes anything
    const std::string& encoding = delivery.text_files_encoding();
    in.goods = load_txt_binary(job.goods, "goods", settings, encoding);
    in.users = load_txt_binary(job.users, "users", settings, encoding);
    in.cells = load_txt_binary(job.cells, "cells", settings, encoding);
    in.orders = text_documents(session, job.goods_root, present, settings, encoding);
  }
}

// The goods map begun, and the goods line made, while the closed documents
// are taken out (which, like the clean-up, never touches the goods). Shared
// records come with their line, made once by the first synchronisation
// that read them. Taken (or waited for on a way out) before the incoming
// data goes: declared after it.
struct GoodsUnderWay {
  bool shared = false;
  std::future<GoodsAhead> ahead;

  explicit GoodsUnderWay(Incoming& in) : shared(in.shared_goods && in.shared_goods->is_list()) {
    if (!shared && !in.goods.is_array()) in.goods = json::array();
    if (shared)
      ahead = std::async(std::launch::async | std::launch::deferred, [&in] {
        return goods_ahead(in.shared_goods->get()).get();
      });
    else
      ahead = goods_ahead(std::move(in.goods));
  }
};

// The closed documents taken out of the copy, and what the journal knew.
struct Taken {
  json orders_out;
  std::vector<JournalRecord> known;    // brought back unchanged: not delivered again
  std::vector<JournalRecord> records;  // for those delivered now, stamped
};

// The closed documents out, and the copy cleaned of them. Those the
// journal knows for this device, unchanged, came back on a device whose
// cleaned copy never reached it: delivered already, they only leave the
// copy. A device without an id has no journal (`journal` null): two such
// devices could not be told apart.
Taken take_closed(DB& db, const SyncJob& job, std::int64_t multiplicator, const OrdersOutOptions& options,
                  const std::string& device, DeliveryJournal* journal) {
  Taken out;
  std::function<bool(const DocumentVersion&)> is_known;
  if (journal)
    is_known = [&](const DocumentVersion& version) {
      auto record = journal->find(device, version.document, version.type, version.title, version.digest);
      if (record) out.known.push_back(std::move(*record));
      return record.has_value();
    };
  TakenOrders taken = take_orders(db, multiplicator, job.representation, options, is_known);
  out.orders_out = std::move(taken.orders);
  for (const JournalRecord& record : out.known)
    log("Document " + log_text(record.title) + " (" + log_text(record.type) + ") from " + device +
        " was already delivered in session " + record.session + " at " + record.time + "; not delivered again");
  if (journal) {
    for (DocumentVersion& version : taken.delivered)
      out.records.push_back(JournalRecord{0, "", "", 0, std::move(version.document), std::move(version.type),
                                          std::move(version.title), std::move(version.digest)});
    journal->stamp(out.records, value_or(job.session, "id", "").get<std::string>());
  }
  return out;
}

// Documents taken out since the start never come back as new work; the
// titles taken out here join them in the same step (those delivered before
// among them), and the delivery turn is taken there. Only their titles
// count. Returns the incoming documents that remain.
json admit(const Taken& taken, const json& incoming, ClosedOrders& closed_orders, Delivery& delivery,
           DeliveryTurn& turn) {
  json closed = json::array();
  for (const json& document : taken.orders_out) closed.push_back({{"title", value_or(document, "title", nullptr)}});
  for (const JournalRecord& record : taken.known) closed.push_back({{"title", record.title}});
  json orders_in;
  turn = delivery.take_turn([&] { orders_in = closed_orders.admit(closed, incoming); });
  return orders_in;
}

// The incoming goods, documents, users and cells merged into the copy. The
// new catalogue rows view the goods map: both go once written.
void merge_incoming(DB& db, Incoming& in, GoodsUnderWay& goods, json& orders_in, std::int64_t multiplicator,
                    const json& settings) {
  MergeOptions options = merge_options(settings);
  log("Prepairing goods");  // the log's established text, misspelling included
  json users = in.users.is_array() ? in.users : json::array();
  json cells = in.cells.is_array() ? in.cells : json::array();
  GoodsMap goods_map = [&] {
    // The copy's codes are looked up for the map's ids: gathered while the
    // records' part may still be under way.
    db.barcodes();
    GoodsAhead ahead = goods.ahead.get();
    if (goods.shared) return prepare_goods(db, std::move(ahead.map), in.shared_goods->get().line, orders_in, options);
    return prepare_goods(db, std::move(ahead.map), std::make_shared<const GoodsLine>(std::move(ahead.line)),
                         orders_in, options);
  }();
  log("building DB...");
  RecordSets sets = build_db_records(db, goods_map, orders_in, users, cells, multiplicator, options);
  write_database(db, sets);
  sets = RecordSets{};
  release_in_parts(std::move(goods_map));
}

}  // namespace

SyncResult run_sync(SyncJob& job, Delivery& delivery, SyncInputs& inputs) {
  const json& settings = job.settings;
  // The local copy the exchange pulled.
  const std::string session_id = value_or(job.session, "id", "").get<std::string>();
  const fs::path copy = FSPath(job.data_folder).join(session_id + ".db");
  check_pulled_copy(copy, job.session);
  DB db(copy);
  if (write_only_difference(settings)) db.plan_clean_up();

  Incoming in;
  read_incoming(job, db, delivery, inputs, in);
  GoodsUnderWay goods(in);

  // The closed documents go to the outbox at once: from here on the device
  // may get a copy without them.
  SyncResult result;
  const std::int64_t multiplicator = power_of_ten(job.precision);
  const OrdersOutOptions out_options = orders_out_options(settings);
  const std::string device = session_device(job.session);
  DeliveryJournal* journal = out_options.remove_closed_orders && !device.empty() ? &delivery.journal() : nullptr;
  Taken taken = take_closed(db, job, multiplicator, out_options, device, journal);
  Handover& handover = result.handover;
  handover.mode = job.mode;
  if (!taken.orders_out.empty())
    handover.entry = delivery.outbox().put(job.mode, session_id, taken.orders_out, device, std::move(taken.records));
  result.report.documents_skipped = taken.known.size();
  if (journal) result.report.retirement = SyncReport::Retirement{device, journal->mark()};

  json orders_in = admit(taken, in.orders, inputs.closed_orders, delivery, handover.turn);
  log("ORDERS ->>[device]: ", orders_in);
  result.report.documents_in = orders_in.size();
  result.report.listed_in = listed_documents(orders_in, false);
  merge_incoming(db, in, goods, orders_in, multiplicator, settings);
  db.close();

  // The accounting side gets them from delivery, in the order of the turns.
  log("ORDERS [device]->> :", taken.orders_out);
  handover.orders_out = std::move(taken.orders_out);
  return result;
}

}  // namespace hs
