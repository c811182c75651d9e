#include "sync/sqlite_statements.h"

#include <string>

namespace hs::sqlite {

Stmt prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(conn));
  return Stmt(raw, &sqlite3_finalize);
}

void step(sqlite3* conn, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(conn));
  sqlite3_reset(stmt);
}

void exec(sqlite3* conn, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : sqlite3_errmsg(conn);
    sqlite3_free(error);
    throw DatabaseError(text);
  }
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const json& value) {
  if (bind_json_value(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const RowValue& value) {
  if (bind_row_value(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

}  // namespace hs::sqlite
