// Statement helpers over any SQLite connection: prepare, step, run and bind
// with a failure raised as DatabaseError carrying the connection's own
// message. DB uses them on its connection and the held catalogue on its
// readers' and on DB's. They own nothing but the statements they return;
// any thread, on a connection no other thread uses meanwhile.
#pragma once

#include "core/json_text.h"
#include "sync/dbo.h"

#include <sqlite3.h>

#include <string_view>

namespace hs::sqlite {

Stmt prepare(sqlite3* conn, std::string_view sql);

// Steps `stmt` to its end, handing each row to on_row(stmt).
template <class F>
void each_row(sqlite3* conn, sqlite3_stmt* stmt, F&& on_row) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(stmt);
  if (rc != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(conn));
}

// Runs a statement that yields no row, and resets it for its next values.
void step(sqlite3* conn, sqlite3_stmt* stmt);

// Runs `sql` whole; the message is sqlite3_exec's own when it gives one.
void exec(sqlite3* conn, const char* sql);

// bind_json_value and bind_row_value, raising their refusal.
void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const json& value);
void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const RowValue& value);

}  // namespace hs::sqlite
