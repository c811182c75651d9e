// The copy's writes: single statements and parameterised batches, each in
// its own transaction, the clean-up (planned or run), and the merge's
// catalogue, updates and inserts.
#include "sync/dbo.h"

#include "core/log.h"
#include "sync/clean_up.h"
#include "sync/held_catalogue.h"
#include "sync/sqlite_statements.h"

#include <string>
#include <utility>

namespace hs {

namespace {

constexpr std::string_view INSERT_PACKAGE = "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?);";

}  // namespace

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
