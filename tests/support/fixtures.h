// Handheld databases and exchange files for tests, made with the project's
// generator (support/handheld_gen.h), and small SQLite helpers to look into
// them.
#pragma once

#include "core/json_text.h"

#include <filesystem>
#include <string>
#include <vector>

namespace hs::test {

// Runs the generator with hs_gen's flags in `args` (e.g. "--out 'x.db'
// --goods 20 --closed-docs 2"); throws when it fails.
void make_handheld_db(const std::string& args);
// A database file made by the generator, returned as bytes.
std::string handheld_db_bytes(const std::filesystem::path& scratch, const std::string& args);

// A self-signed certificate for 127.0.0.1 and its key, made with Debian's
// openssl in `dir`: server.tls as the server takes it,
// {"certificate": path, "key": path}. Throws when openssl fails.
json make_certificate(const std::filesystem::path& dir);

// Rows of a query over a database file, each row a list of values.
json query_rows(const std::filesystem::path& db, const std::string& sql);
// Same over database bytes (written to a scratch file first).
json query_rows_of_bytes(const std::filesystem::path& scratch, const std::string& bytes, const std::string& sql);

}  // namespace hs::test
