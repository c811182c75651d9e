// Test helpers for the database engine: a handheld database file made from
// the handheld application's schema in a temporary folder, read and seeded
// over a connection of its own (and the log capture, support/log_capture.h).
#pragma once

#include "core/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace hs::test {

class HandheldDb {
 public:
  // Makes `name` in `dir` from the fixture schema; `edit` may rewrite the
  // schema text first (a test's own variant of the device's schema).
  explicit HandheldDb(const TempDir& dir, const std::string& name = "hh.db",
                      std::string (*edit)(std::string) = nullptr);
  // A file made elsewhere (the generator).
  static HandheldDb existing(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  // Runs SQL text (several statements allowed); throws on failure.
  void exec(const std::string& sql) const;
  // Result rows as lists of values, in the kinds SQLite gives.
  json rows(const std::string& query) const;

 private:
  HandheldDb() = default;
  std::filesystem::path path_;
};

}  // namespace hs::test
