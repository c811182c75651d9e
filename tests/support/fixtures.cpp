#include "support/fixtures.h"

#include "support/handheld_gen.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>

namespace hs::test {

void make_handheld_db(const std::string& args) { run_gen(parse_gen_args(split_args(args))); }

std::string handheld_db_bytes(const std::filesystem::path& scratch, const std::string& args) {
  std::filesystem::path out = scratch / "generated.db";
  make_handheld_db("--out '" + out.string() + "' " + args);
  std::string bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

json query_rows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(conn);
    sqlite3_close(conn);
    throw std::runtime_error("bad query: " + error);
  }
  json rows = json::array();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    json row = json::array();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt, i)); break;
        case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, i)); break;
        case SQLITE_NULL: row.push_back(nullptr); break;
        default: row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows;
}

json query_rows_of_bytes(const std::filesystem::path& scratch, const std::string& bytes, const std::string& sql) {
  std::filesystem::path file = scratch / "inspect.db";
  write_file(file, bytes);
  json rows = query_rows(file, sql);
  std::filesystem::remove(file);
  return rows;
}

json make_certificate(const std::filesystem::path& dir) {
  const std::string cert = (dir / "server.crt").string(), key = (dir / "server.key").string();
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=127.0.0.1"
                              " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                              "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed: " + command);
  return {{"certificate", cert}, {"key", key}};
}

}  // namespace hs::test
