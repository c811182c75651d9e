// The held catalogue's reading of the copy's schema: each table's columns
// as declared, and whether the difference can stand in for the full
// clean-up and rebuild.
#include "sync/held_catalogue_parts.h"
#include "sync/sqlite_statements.h"

#include <cctype>
#include <initializer_list>

namespace hs::held {

using sqlite::each_row;
using sqlite::prepare;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

DefaultKind default_kind(const char* dflt) {
  if (!dflt) return DefaultKind::constant;
  std::string text = upper(dflt);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text = text.substr(start);
  if (text.find("CURRENT_TIME") != std::string::npos || text.find("CURRENT_DATE") != std::string::npos ||
      text.find("'NOW'") != std::string::npos)
    return DefaultKind::clock;
  if (text == "NULL" || text == "TRUE" || text == "FALSE") return DefaultKind::constant;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    // One quoted literal: every inner quote is doubled.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] != '\'') continue;
      if (text[i + 1] != '\'' || i + 2 == text.size()) return DefaultKind::other;
      ++i;
    }
    return DefaultKind::constant;
  }
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
    else if (c != '.' && c != 'E' && !((c == '-' || c == '+') && i > 0 && text[i - 1] == 'E')) return DefaultKind::other;
  }
  return digits ? DefaultKind::constant : DefaultKind::other;
}

// Columns, written positions and the fresh-row test of one table; false
// when the table's rows are not keyed by an INTEGER PRIMARY KEY id or a
// written column is missing.
bool describe(sqlite3* conn, Table& table, std::initializer_list<const char*> written) {
  Stmt info = prepare(conn, "PRAGMA table_info(" + sql_name(table.name) + ");");
  int pk_columns = 0;
  bool id_is_rowid = false;
  each_row(conn, info.get(), [&](sqlite3_stmt* s) {
    Column c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    c.affinity = affinity_of(type ? type : "");
    const auto* dflt = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
    c.default_sql = dflt ? dflt : "NULL";
    c.default_kind = default_kind(dflt);
    if (sqlite3_column_int(s, 5) > 0) {
      ++pk_columns;
      id_is_rowid = upper(c.name) == "ID" && upper(type ? type : "") == "INTEGER";
      table.id_column = table.columns.size();
    }
    table.columns.push_back(std::move(c));
  });
  if (pk_columns != 1 || !id_is_rowid) return false;
  table.slots.assign(table.columns.size(), 0);
  for (std::size_t i = 0, slot = 0; i < table.columns.size(); ++i)
    if (i != table.id_column) table.slots[i] = slot++;
  table.is_written.assign(table.columns.size(), 0);
  for (const char* name : written) {
    std::size_t at = table.position(name);
    if (at == table.columns.size()) return false;
    table.written.push_back(at);
    table.is_written[at] = 1;
  }
  std::string test;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (table.is_written[i] || c.default_kind == DefaultKind::clock) continue;
    std::string part = c.default_kind == DefaultKind::other ? "0" : sql_name(c.name) + " IS " + c.default_sql + " COLLATE BINARY";
    test += (test.empty() ? "" : " AND ") + part;
  }
  table.pristine_sql = test.empty() ? "1" : "(" + test + ")";

  Stmt indexes = prepare(conn, "PRAGMA index_list(" + sql_name(table.name) + ");");
  std::vector<std::string> plain;
  each_row(conn, indexes.get(), [&](sqlite3_stmt* s) {
    if (sqlite3_column_int(s, 2) != 0) table.write_whole = true;
    else plain.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  });
  // Only what CREATE INDEX made, whose text the schema keeps: the indexes
  // a table's own UNIQUE or PRIMARY KEY makes have none (and may refuse).
  Stmt created = prepare(conn, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1 AND sql IS NOT NULL;");
  for (const std::string& name : plain) {
    sqlite3_bind_text(created.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    each_row(conn, created.get(), [&](sqlite3_stmt* s) {
      table.plain_indexes.emplace_back(name, reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    });
    sqlite3_reset(created.get());
  }
  return true;
}

// Whether a column is compared the way the merge's lookups need it:
// codes as texts byte by byte, ids and quantities as numbers.
bool column_is(sqlite3* conn, const char* table, const char* column, Affinity wanted) {
  const char* type = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(conn, "main", table, column, &type, &collation, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return false;
  Affinity a = affinity_of(type ? type : "");
  if (wanted == Affinity::text) return a == Affinity::text && collation && upper(collation) == "BINARY";
  return a == Affinity::integer || a == Affinity::numeric;
}

}  // namespace

bool describe_catalogue(sqlite3* conn, Table& barcodes, Table& items, Table& packages) {
  if (!describe(conn, barcodes, {"id", "barcode", "manualMade", "title", "additional"}) ||
      !describe(conn, items, {"id", "extId", "title", "additional"}) ||
      !describe(conn, packages, {"id", "barcodeId", "itemId", "quantity"}))
    return false;
  if (!column_is(conn, "BARCODES", "barcode", Affinity::text) || !column_is(conn, "ITEMS", "extId", Affinity::text) ||
      !column_is(conn, "PACKAGES", "barcodeId", Affinity::integer) ||
      !column_is(conn, "PACKAGES", "itemId", Affinity::integer) ||
      !column_is(conn, "PACKAGES", "quantity", Affinity::integer) ||
      !column_is(conn, "DOCDETAIL", "barcodeId", Affinity::integer))
    return false;
  // A trigger would see other statements than the full clean-up and
  // rebuild make.
  Stmt triggers = prepare(conn,
                          "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"
                          " AND upper(tbl_name) IN ('BARCODES', 'ITEMS', 'PACKAGES');");
  bool any = false;
  each_row(conn, triggers.get(), [&](sqlite3_stmt* s) { any = sqlite3_column_int(s, 0) != 0; });
  return !any;
}

}  // namespace hs::held
