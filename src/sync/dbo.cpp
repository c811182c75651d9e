// The copy's connection and its reads: opening and closing it, rows as
// records, the closed documents' lines, the kept lookups and id sets the
// merge asks for, and the checks of stored items and packages against the
// incoming ones.
#include "sync/dbo.h"

#include "core/log.h"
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

bool DB::is_outdated_item(std::int64_t id, const json& title, std::string_view additional) {
  if (!items_ && held_) return held_->is_outdated_item(id, title, additional);
  return is_outdated_item(id, json{{"title", title}, {"additional", additional}});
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

}  // namespace hs
