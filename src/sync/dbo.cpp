#include "sync/dbo.h"

#include "core/log.h"
#include "sync/clean_up.h"
#include "sync/held_catalogue.h"
#include "sync/sqlite_statements.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace hs {

namespace {

// The counted lines of closed documents. The CASE columns tell item, serial
// and package barcodes apart by the barcode's title and by whether its code
// is its item's own; comparisons and the sort are byte by byte whatever
// collation the handheld's schema declares. detail_rowid lets the package representation
// count each DOCDETAIL row once, however many package rows it fans out to;
// document_id tells apart the documents of one type and title.
// The lines are reached from the closed documents (CROSS JOIN keeps that
// order): read from the lines, every line of the copy was looked at, and
// most days few documents are closed.
constexpr std::string_view CLOSED_DOCUMENTS_QUERY = R"(SELECT * FROM (
SELECT DOCUMENTS.type AS "type", DOCUMENTS.title AS "title", DOCUMENTS.id AS "document_id",
  CASE WHEN BARCODES.barcode IS NOT NULL AND ITEMS.extId IS NOT NULL
            AND BARCODES.barcode <> ITEMS.extId COLLATE BINARY AND BARCODES.title IS NULL THEN ITEMS.extId
       WHEN BARCODES.title IS NOT NULL
            AND (ITEMS.extId IS NULL OR BARCODES.barcode = ITEMS.extId COLLATE BINARY) THEN NULL
       ELSE BARCODES.barcode END AS "package_barcode",
  CASE WHEN ITEMS.extId IS NULL OR BARCODES.barcode = ITEMS.extId COLLATE BINARY THEN BARCODES.barcode
       ELSE ITEMS.extId END AS "item_barcode",
  CASE WHEN ITEMS.extId IS NULL OR BARCODES.title IS NOT NULL
            OR BARCODES.barcode = ITEMS.extId COLLATE BINARY THEN NULL
       ELSE BARCODES.barcode END AS "sn",
  CELLS.title AS "cell",
  DOCDETAIL.quantity AS "package_quantity",
  DOCDETAIL.quantity * PACKAGES.quantity AS "item_quantity",
  USERS.extId AS "user",
  DOCDETAIL.createdAt AS "createdAt",
  DOCDETAIL.rowid AS "detail_rowid"
FROM DOCUMENTS
  CROSS JOIN DOCDETAIL ON DOCDETAIL.docId = DOCUMENTS.id
  LEFT JOIN BARCODES ON BARCODES.id = DOCDETAIL.barcodeId
  LEFT JOIN PACKAGES ON PACKAGES.barcodeId = DOCDETAIL.barcodeId
  LEFT JOIN ITEMS ON ITEMS.id = PACKAGES.itemId
  LEFT JOIN CELLS ON CELLS.id = DOCDETAIL.cellId
  LEFT JOIN USERS ON USERS.id = DOCDETAIL.userId
WHERE DOCDETAIL.quantity IS NOT NULL AND DOCDETAIL.quantity <> 0 AND DOCUMENTS.closed = 1)
ORDER BY "type" COLLATE BINARY, "title" COLLATE BINARY, "package_barcode" COLLATE BINARY,
  "item_barcode" COLLATE BINARY, "sn" COLLATE BINARY, "cell" COLLATE BINARY, "user" COLLATE BINARY,
  "detail_rowid";)";

constexpr std::string_view SERIALS_QUERY = R"(SELECT ITEMS.extId || '|' || BARCODES.barcode, PACKAGES.barcodeId
FROM PACKAGES
  LEFT JOIN BARCODES ON BARCODES.id = PACKAGES.barcodeId
  LEFT JOIN ITEMS ON ITEMS.id = PACKAGES.itemId
WHERE ITEMS.extId <> BARCODES.barcode AND PACKAGES.quantity = 1
GROUP BY PACKAGES.barcodeId HAVING count(*) = 1;)";

constexpr std::string_view INSERT_PACKAGE = "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?);";

json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

std::optional<std::int64_t> column_id(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

// Binds without copying: the row outlives the step that reads it.
int bind_json_value(sqlite3_stmt* stmt, int i, const json& value) {
  switch (value.type()) {
    case json::value_t::null: return sqlite3_bind_null(stmt, i);
    case json::value_t::boolean: return sqlite3_bind_int64(stmt, i, value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer: return sqlite3_bind_int64(stmt, i, value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return sqlite3_bind_double(stmt, i, static_cast<double>(u));
      return sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: return sqlite3_bind_double(stmt, i, value.get<double>());
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    default: {
      std::string text = message_text(value);
      return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

int bind_row_value(sqlite3_stmt* stmt, int i, const RowValue& value) {
  switch (value.kind) {
    case RowValue::Kind::integer: return sqlite3_bind_int64(stmt, i, value.integer);
    case RowValue::Kind::text:
      return sqlite3_bind_text64(stmt, i, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
    case RowValue::Kind::record: return bind_json_value(stmt, i, *value.record);
    default: return sqlite3_bind_null(stmt, i);
  }
}

RowValue BarcodeRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(code);
    case 2: return RowValue::of(std::int64_t{0});
    case 3: return title ? RowValue::of(*title) : RowValue{};
    default: return additional ? RowValue::of(std::string_view(*additional)) : RowValue{};
  }
}

RowValue ItemRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(code);
    case 2: return RowValue::of(*title);
    default: return RowValue::of(std::string_view(*additional));
  }
}

RowValue PackageRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(barcode_id);
    case 2: return RowValue::of(item_id);
    default: return RowValue::of(*quantity);
  }
}

const json* component_quantity(const json& component) {
  static const json NO_QUANTITY = 0;
  const json* quantity = member(component, "quantity");
  return quantity && !quantity->is_null() ? quantity : &NO_QUANTITY;
}

void to_json(json& out, const BarcodeRow& row) {
  out = json::array({row.id, row.code, 0, row.title ? *row.title : json(),
                     row.additional ? json(*row.additional) : json()});
}

void to_json(json& out, const ItemRow& row) { out = json::array({row.id, row.code, *row.title, *row.additional}); }

void to_json(json& out, const PackageRow& row) {
  out = json::array({row.id, row.barcode_id, row.item_id, *row.quantity});
}

namespace {

// Member equality for listOfDictsEquality: records match whatever the order
// of their members (the stored and the incoming side build them apart).
bool values_equal(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !values_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!values_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::optional<std::string> stored_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return number_text(value.get<double>());
    default: return message_text(value);
  }
}

std::optional<std::int64_t> IdMap::find(const json& value) const {
  if (value.is_null()) return null_id_;
  if (value.is_string()) return find_text(value.get_ref<const std::string&>());
  return find_text(*stored_text(value));
}

std::optional<std::int64_t> IdMap::find_text(std::string_view text) const {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

void IdMap::set(const json& value, std::int64_t id) {
  if (value.is_null()) null_id_ = id;
  else set_text(*stored_text(value), id);
}

void IdMap::set_text(std::string text, std::int64_t id) { by_text_.insert_or_assign(std::move(text), id); }

std::vector<std::int64_t> IdMap::ids() const {
  std::vector<std::int64_t> out;
  out.reserve(size());
  for (const auto& [text, id] : by_text_) out.push_back(id);
  if (null_id_) out.push_back(*null_id_);
  return out;
}

bool listOfDictsEquality(const json& a, const json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
  // Each record of a takes its own partner in b, so repeats count.
  std::vector<bool> taken(b.size(), false);
  for (const auto& record : a) {
    bool matched = false;
    for (std::size_t i = 0; i < b.size() && !matched; ++i) {
      if (!taken[i] && values_equal(record, b[i])) taken[i] = matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

DB::DB(const std::filesystem::path& path) : path_(path), catalogue_writes_(std::make_unique<CatalogueWrites>()) {
  log("Open db file:", path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    log_as(LogKind::error, "File not found");
    return;
  }
  sqlite3* conn = nullptr;
  // One thread uses the connection for its whole life: SQLite's own
  // locking around every call would only cost.
  int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    log_as(LogKind::error, "Не удалось подключиться к файлу базы данных", path,
           conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close(conn);
    return;
  }
  conn_ = conn;
  // The copy is scratch until the exchange pushes it back whole, and a
  // copy cut short by a crash is never pushed: waiting for the disk at
  // every commit buys nothing, nor does a rollback journal on disk, which
  // only a crash would read (a failing batch still rolls back from the
  // journal kept in memory). The clean-up frees most of the file's pages;
  // zeroing each freed page as well (this SQLite build's default) would
  // write them all once more for nothing the device reads. Per
  // connection; the file is not changed.
  sqlite3_exec(conn_, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA secure_delete=FAST;", nullptr, nullptr, nullptr);
}

DB::~DB() { close(); }

DB::DB(DB&& other) noexcept : catalogue_writes_(std::make_unique<CatalogueWrites>()) { *this = std::move(other); }

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::exchange(other.conn_, nullptr);
    path_ = std::move(other.path_);
    plan_clean_up_ = other.plan_clean_up_;
    held_ = std::move(other.held_);
    std::swap(catalogue_writes_, other.catalogue_writes_);
    documents_ = std::move(other.documents_);
    barcodes_ = std::move(other.barcodes_);
    items_ = std::move(other.items_);
    packages_ = std::move(other.packages_);
    serials_ = std::move(other.serials_);
    cells_ = std::move(other.cells_);
  }
  return *this;
}

void DB::close() {
  // A planned clean-up whose catalogue was never written is finished, so
  // the copy holds what the clean-up alone leaves.
  if (held_) {
    held_.reset();
    clean_catalogue();
  }
  // Statements live only inside the calls that made them, so none is open.
  if (conn_) sqlite3_close(conn_);
  conn_ = nullptr;
}

void DB::fail(std::string_view what) {
  std::string text(what);
  log_as(LogKind::error, "Database error:", text);
  throw DatabaseError(text);
}

Stmt DB::prepare(std::string_view sql) {
  if (!conn_) throw DatabaseError("no open database");
  return sqlite::prepare(conn_, sql);
}

template <class F>
void DB::read_rows(std::string_view query, F&& on_row) {
  try {
    Stmt stmt = prepare(query);
    sqlite::each_row(conn_, stmt.get(), on_row);
  } catch (const DatabaseError& e) {
    fail(e.what());
  }
}

std::optional<json> DB::get_data(std::string_view query) {
  json rows = json::array();
  try {
    read_rows(query, [&](sqlite3_stmt* stmt) {
      json row = json::object();
      int n = sqlite3_column_count(stmt);
      for (int i = 0; i < n; ++i) row[sqlite3_column_name(stmt, i)] = column_value(stmt, i);
      rows.push_back(std::move(row));
    });
  } catch (const DatabaseError&) {
    return std::nullopt;  // already logged
  }
  return rows;
}

bool DB::execute_and_commit(std::string_view statement) {
  forget_empty_maps();
  if (!conn_) {
    log_as(LogKind::error, "Database error:", "no open database");
    return false;
  }
  std::string sql(statement);
  char* error = nullptr;
  if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    log_as(LogKind::error, "Database error:", error ? error : sqlite3_errmsg(conn_));
    sqlite3_free(error);
    return false;
  }
  return true;
}

template <class Rows, class Bind>
void DB::run_batch(std::string_view statement, const Rows& rows, Bind bind) {
  forget_empty_maps();
  Stmt stmt = prepare(statement);
  if (sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(conn_));
  try {
    for (const auto& row : rows) {
      bind(stmt.get(), row);
      sqlite::step(conn_, stmt.get());
    }
    if (sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw DatabaseError(sqlite3_errmsg(conn_));
  } catch (...) {
    sqlite3_reset(stmt.get());
    sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

template <class Row>
void DB::insert_rows(std::string_view statement, const std::vector<Row>& rows) {
  run_batch(statement, rows, [&](sqlite3_stmt* stmt, const Row& row) {
    for (std::size_t k = 0; k < Row::WIDTH; ++k) sqlite::bind(conn_, stmt, static_cast<int>(k + 1), row[k]);
  });
}

void DB::change_table(std::string_view statement, const json& rows) {
  run_batch(statement, rows, [&](sqlite3_stmt* stmt, const json& row) {
    const int width = sqlite3_bind_parameter_count(stmt);
    if (!row.is_array() || static_cast<int>(row.size()) != width)
      throw DatabaseError("a row of " + std::to_string(row.size()) + " values for " + std::to_string(width) +
                          " parameters");
    const auto& values = row.get_ref<const json::array_t&>();
    for (int i = 0; i < width; ++i) sqlite::bind(conn_, stmt, i + 1, values[static_cast<std::size_t>(i)]);
  });
}

void DB::forget_empty_maps() {
  if (documents_ && documents_->empty()) documents_.reset();
  if (barcodes_ && barcodes_->empty()) barcodes_.reset();
  if (items_ && items_->empty()) items_.reset();
  if (packages_ && packages_->empty()) packages_.reset();
  if (serials_ && serials_->empty()) serials_.reset();
  if (cells_ && cells_->empty()) cells_.reset();
}

std::optional<json> DB::get_docdetails_with_sn_and_cells_and_packages() { return get_data(CLOSED_DOCUMENTS_QUERY); }

const std::unordered_set<std::string>& DB::documents() {
  if (!documents_) {
    std::unordered_set<std::string> keys;
    read_rows("SELECT type || '|' || title FROM DOCUMENTS;", [&](sqlite3_stmt* stmt) {
      if (auto key = column_text(stmt, 0)) keys.insert(std::move(*key));
    });
    documents_ = std::move(keys);
  }
  return *documents_;
}

const IdMap& DB::barcodes() {
  if (!barcodes_ && held_) barcodes_ = held_->barcodes();
  if (!barcodes_) {
    IdMap map;
    read_rows("SELECT barcode, id FROM BARCODES;", [&](sqlite3_stmt* stmt) {
      auto id = column_id(stmt, 1);
      if (!id) return;
      if (auto code = column_text(stmt, 0)) map.set_text(std::move(*code), *id);
      else map.set(nullptr, *id);
    });
    barcodes_ = std::move(map);
  }
  return *barcodes_;
}

const std::unordered_map<std::int64_t, StoredItem>& DB::get_items() {
  if (!items_ && held_) items_ = held_->items();
  if (!items_) {
    std::unordered_map<std::int64_t, StoredItem> map;
    read_rows("SELECT id, title, additional FROM ITEMS;", [&](sqlite3_stmt* stmt) {
      if (auto id = column_id(stmt, 0)) map[*id] = StoredItem{column_value(stmt, 1), column_value(stmt, 2)};
    });
    items_ = std::move(map);
  }
  return *items_;
}

const std::unordered_map<std::int64_t, json>& DB::get_packages() {
  if (!packages_ && held_) packages_ = held_->packages();
  if (!packages_) {
    std::unordered_map<std::int64_t, json> map;
    read_rows(
        "SELECT PACKAGES.barcodeId, ITEMS.extId, PACKAGES.quantity FROM PACKAGES "
        "LEFT JOIN ITEMS ON ITEMS.id = PACKAGES.itemId;",
        [&](sqlite3_stmt* stmt) {
          auto id = column_id(stmt, 0);
          if (!id) return;
          json& list = map[*id];
          if (list.is_null()) list = json::array();
          list.push_back({{"barcode", column_value(stmt, 1)}, {"quantity", column_value(stmt, 2)}});
        });
    packages_ = std::move(map);
  }
  return *packages_;
}

const IdMap& DB::serials() {
  if (!serials_ && held_) serials_ = held_->serials();
  if (!serials_) {
    IdMap map;
    read_rows(SERIALS_QUERY, [&](sqlite3_stmt* stmt) {
      auto key = column_text(stmt, 0);
      auto id = column_id(stmt, 1);
      if (key && id) map.set_text(std::move(*key), *id);
    });
    serials_ = std::move(map);
  }
  return *serials_;
}

const IdMap& DB::cells() {
  if (!cells_) {
    IdMap map;
    read_rows("SELECT id, title FROM CELLS;", [&](sqlite3_stmt* stmt) {
      if (auto id = column_id(stmt, 0)) map.set(column_value(stmt, 1), *id);
    });
    cells_ = std::move(map);
  }
  return *cells_;
}

const IdMap& DB::cells(const json& title, std::int64_t id) {
  cells();
  cells_->set(title, id);
  return *cells_;
}

IdMap DB::users_barcodes() {
  IdMap map;
  read_rows("SELECT id, extId FROM USERS;", [&](sqlite3_stmt* stmt) {
    if (auto id = column_id(stmt, 0)) map.set(column_value(stmt, 1), *id);
  });
  return map;
}

IdMap DB::users_titles() {
  IdMap map;
  read_rows("SELECT id, title FROM USERS;", [&](sqlite3_stmt* stmt) {
    if (auto id = column_id(stmt, 0)) map.set(column_value(stmt, 1), *id);
  });
  return map;
}

std::unordered_map<std::string, std::vector<std::int64_t>> DB::users_stacked() {
  std::unordered_map<std::string, std::vector<std::int64_t>> keys;
  read_rows("SELECT id, extId || '|' || title FROM USERS;", [&](sqlite3_stmt* stmt) {
    auto id = column_id(stmt, 0);
    auto key = column_text(stmt, 1);
    if (id && key) keys[std::move(*key)].push_back(*id);
  });
  return keys;
}

IdSet DB::read_ids(std::string_view query) {
  IdSet ids;
  read_rows(query, [&](sqlite3_stmt* stmt) {
    if (auto id = column_id(stmt, 0)) ids.push_back(*id);
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

IdSet DB::get_docs_used_ids() { return read_ids("SELECT DISTINCT id FROM DOCUMENTS;"); }
IdSet DB::get_packages_used_ids() {
  if (held_) return held_->packages_used_ids();
  return read_ids("SELECT DISTINCT id FROM PACKAGES;");
}
IdSet DB::get_users_used_ids() { return read_ids("SELECT DISTINCT id FROM USERS;"); }
IdSet DB::get_cells_used_ids() { return read_ids("SELECT DISTINCT id FROM CELLS;"); }
IdSet DB::get_items_used_ids() {
  if (held_) return held_->items_used_ids();
  return read_ids("SELECT id FROM BARCODES UNION ALL SELECT id FROM PACKAGES UNION ALL SELECT id FROM ITEMS;");
}

bool DB::is_outdated_item(std::int64_t id, const json& record) {
  const auto& items = get_items();
  auto it = items.find(id);
  static const StoredItem NONE{nullptr, nullptr};
  const StoredItem& stored = it == items.end() ? NONE : it->second;
  for (auto m = record.begin(); m != record.end(); ++m) {
    const json& have = m.key() == "title" ? stored.title : m.key() == "additional" ? stored.additional : NONE.title;
    if (*m != have) return true;
  }
  return false;
}

bool DB::is_outdated_package(std::int64_t barcode_id, const json& components) {
  const auto& packages = get_packages();
  auto it = packages.find(barcode_id);
  if (it == packages.end() || it->second.empty()) return true;
  json reduced = json::array();
  for (const auto& c : components) {
    const json* barcode = member(c, "barcode");
    const json* quantity = member(c, "quantity");
    reduced.push_back({{"barcode", barcode ? *barcode : json()}, {"quantity", quantity ? *quantity : json()}});
  }
  return !listOfDictsEquality(it->second, reduced);
}

void DB::clean_db(bool remove_closed_orders) {
  if (remove_closed_orders) execute_and_commit(clean_up::DELETE_CLOSED_DOCUMENTS);
  execute_and_commit(clean_up::DELETE_ORPHAN_LINES);
  if (plan_clean_up_ && conn_) {
    // A copy whose catalogue cannot be held as planned is cleaned as ever,
    // and a failing statement then says why in the clean-up's own words.
    try {
      held_ = HeldCatalogue::read(path_);
    } catch (const DatabaseError&) {
      held_.reset();
    }
    if (held_) return;
  }
  clean_catalogue();
}

void DB::clean_catalogue() {
  execute_and_commit("DELETE FROM BARCODES WHERE " + clean_up::barcode_removed() + ";");
  execute_and_commit("DELETE FROM PACKAGES WHERE " + clean_up::package_removed() + ";");
  execute_and_commit("DELETE FROM ITEMS WHERE " + clean_up::item_removed() + ";");
}

void DB::write_catalogue(const OrderedMap<std::int64_t, ItemUpdate>& items_update,
                         const OrderedMap<std::int64_t, json>& packages_update, const CatalogueRows& rows) {
  *catalogue_writes_ = CatalogueWrites{};
  if (held_) {
    std::unique_ptr<HeldCatalogue> held = std::move(held_);
    // The lookups read the tables themselves from here on.
    barcodes_.reset();
    items_.reset();
    packages_.reset();
    serials_.reset();
    if (held->write_difference(conn_, items_update, packages_update, rows, *catalogue_writes_))
      return;
    clean_catalogue();
  }
  if (!items_update.empty()) update_items(items_update);
  if (!packages_update.empty()) update_packages(packages_update);
  create_barcodes_items_packages(rows.barcodes, rows.items, rows.packages, json::array(), json::array());
}

void DB::update_items(const OrderedMap<std::int64_t, ItemUpdate>& items) {
  // The table name comes from this fixed pair only, never from data.
  static constexpr std::string_view UPDATE_ITEMS = "UPDATE ITEMS SET title=?, additional=? WHERE id=?;";
  static constexpr std::string_view UPDATE_BARCODES = "UPDATE BARCODES SET title=?, additional=? WHERE id=?;";
  json item_rows = json::array(), barcode_rows = json::array();
  bool barcodes_first = false;
  for (const auto& [id, update] : items) {
    if (item_rows.empty() && barcode_rows.empty()) barcodes_first = update.package;
    (update.package ? barcode_rows : item_rows).push_back(json::array({update.title, update.additional, id}));
  }
  auto run = [&](std::string_view sql, const json& rows) {
    if (!rows.empty()) change_table(sql, rows);
  };
  if (barcodes_first) {
    run(UPDATE_BARCODES, barcode_rows);
    run(UPDATE_ITEMS, item_rows);
  } else {
    run(UPDATE_ITEMS, item_rows);
    run(UPDATE_BARCODES, barcode_rows);
  }
}

void DB::update_packages(const OrderedMap<std::int64_t, json>& packages) {
  if (packages.empty()) return;
  json deletes = json::array();
  for (const auto& [barcode_id, components] : packages) deletes.push_back(json::array({barcode_id}));
  change_table("DELETE FROM PACKAGES WHERE barcodeId=?;", deletes);
  for (const auto& [barcode_id, components] : packages) {
    json rows = json::array();
    for (const auto& c : components) {
      rows.push_back(json::array({value_or(c, "id", nullptr), barcode_id, value_or(c, "itemId", nullptr),
                                  *component_quantity(c)}));
    }
    if (!rows.empty()) change_table(INSERT_PACKAGE, rows);
  }
}

void DB::create_barcodes_items_packages(const std::vector<BarcodeRow>& barcodes, const std::vector<ItemRow>& items,
                                        const std::vector<PackageRow>& packages, const json& cells,
                                        const json& users) {
  if (!barcodes.empty())
    insert_rows("INSERT INTO BARCODES (id, barcode, manualMade, title, additional) VALUES (?,?,?,?,?);", barcodes);
  if (!items.empty()) insert_rows("INSERT INTO ITEMS (id, extId, title, additional) VALUES (?,?,?,?);", items);
  if (!packages.empty()) insert_rows(INSERT_PACKAGE, packages);
  if (!cells.empty()) change_table("INSERT INTO CELLS (id, title, additional) VALUES (?,?,?);", cells);
  if (!users.empty()) change_table("INSERT INTO USERS (id, extId, title, additional) VALUES (?,?,?,?);", users);
}

void DB::create_docs_docdetails(const json& docs, const json& docdetails) {
  if (!docs.empty()) change_table("INSERT INTO DOCUMENTS (id, type, title, additional) VALUES (?,?,?,?);", docs);
  if (!docdetails.empty())
    change_table("INSERT INTO DOCDETAIL (docId, barcodeId, cellId, plan, additional) VALUES (?,?,?,?,?);",
                 docdetails);
}

void DB::alter_users(const json& users) {
  if (!users.empty()) change_table("REPLACE INTO USERS (id, extId, title, additional) VALUES (?,?,?,?);", users);
}

}  // namespace hs
