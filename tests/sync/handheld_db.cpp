#include "sync/handheld_db.h"

#include "core/log.h"
#include "support/handheld_gen.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace hs::test {

namespace {

using Conn = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

Conn open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path.c_str(), &raw);
  Conn conn(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  return conn;
}

}  // namespace

HandheldDb::HandheldDb(const TempDir& dir, const std::string& name, std::string (*edit)(std::string))
    : path_(dir / name) {
  std::string schema = handheld_schema();
  exec(edit ? edit(schema) : schema);
}

HandheldDb HandheldDb::existing(std::filesystem::path path) {
  HandheldDb db;
  db.path_ = std::move(path);
  return db;
}

void HandheldDb::exec(const std::string& sql) const {
  Conn conn = open(path_);
  char* error = nullptr;
  if (sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("SQL failed: " + text + " in " + sql);
  }
}

json HandheldDb::rows(const std::string& query) const {
  Conn conn = open(path_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.get(), query.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("bad query: ") + sqlite3_errmsg(conn.get()));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  json out = json::array();
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    json row = json::array();
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt.get(), i)); break;
        case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt.get(), i)); break;
        case SQLITE_NULL: row.push_back(nullptr); break;
        default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i)));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace hs::test
