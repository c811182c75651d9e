// Settings and run state: the records SETTINGS and STATE loaded from
// settings.json and state.json beside the program, the handheld table
// inside the settings, the exchange-file paths derived from the settings,
// and the reader and writer of such JSON records. The records change only
// on the event-loop thread; other threads are handed copies (snapshot()),
// and so are the derived paths.
#pragma once

#include "core/fs_path.h"
#include "core/json_text.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace hs {

namespace fs = std::filesystem;

// A process-wide record that a reload replaces wholesale. A holder of an
// earlier share() keeps a valid old record.
class SharedRecord {
 public:
  SharedRecord() : current_(std::make_shared<json>(json::object())) {}
  json& operator*() const { return *current_; }
  json* operator->() const { return current_.get(); }
  std::shared_ptr<json> share() const { return current_; }
  // A deep copy for another thread to read while this one goes on.
  std::shared_ptr<const json> snapshot() const { return std::make_shared<const json>(*current_); }
  void replace(json value) { current_ = std::make_shared<json>(std::move(value)); }

 private:
  std::shared_ptr<json> current_;
};

extern SharedRecord SETTINGS;
extern SharedRecord STATE;


// The base directory (the program's own folder) and the two files in it.
extern fs::path BASE_DIR;
extern fs::path SETTINGS_FILE_PATH;
extern fs::path STATE_FILE_PATH;

// Exchange-file paths derived from the settings; recomputed by each reload.
extern fs::path GOODS_PATH, GOODS_ROOT_PATH, USERS_PATH, CELLS_PATH, ORDERS_IN_PATH, ORDERS_OUT_PATH;

// The folder holding the running executable.
fs::path executable_dir();
// Sets BASE_DIR and the two file paths (start-up; tests point it at a
// temporary folder).
void set_base_dir(const fs::path& dir);

// The handheld table (settings member equipment.handhelds), or nullptr when
// it is absent or not a record: readers treat that as an empty table.
json* handhelds();
// The handheld table, created (with `equipment`) when absent.
json& handhelds_for_update();

// Reads a JSON file (bytes as they are; no byte-order mark skipped) and
// returns its top-level record. On any failure prints "Unable to load file
// {error}" on the console and returns an empty record.
json load_file(const fs::path& path);
// Same, reporting whether the read succeeded.
json load_file(const fs::path& path, bool& ok);

// Writes the record in the settings form, replacing the file atomically
// (temporary file in the same folder, flushed, renamed). Failures are only
// logged. A save of settings.json is refused while the file exists but could
// not be read at the last load, so a hand-edited file is never replaced by
// the nearly empty record.
void save_file(const json& record, const fs::path& path);
void save_settings();  // save_file(*SETTINGS, SETTINGS_FILE_PATH)
void save_state();     // save_file(*STATE, STATE_FILE_PATH)

// settings.json exists but cannot be used: not readable, not JSON, a
// byte-order mark, or a record the server reads holding another kind of
// value. what() names the file and the problem and says nothing was
// changed.
class SettingsUnusable : public std::runtime_error {
 public:
  SettingsUnusable(const fs::path& path, const std::string& problem);
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// settings.json read and checked, nothing written or made: the record, or
// why it cannot be used (what SettingsUnusable reports at start).
struct SettingsRead {
  json record = json::object();
  bool missing = false;
  std::string problem;  // "" when usable (or missing)
};
SettingsRead read_settings_file(const fs::path& path);

// The exchange-file paths server.sync-format.paths of `settings` names
// under `data_folder`, as each reload derives them (before the relative
// ones are taken against BASE_DIR), nothing made. Throws when one of the
// settings is not a text.
struct ExchangePaths {
  fs::path goods, goods_root, users, cells, orders_in, orders_out;
};
ExchangePaths exchange_paths(const json& settings, const FSPath& data_folder);

// Start-up load: state, settings, derived paths, the "backup" folder.
// Throws SettingsUnusable before anything is written when settings.json
// exists but cannot be used (a missing one gives the defaults), and an
// error when a folder cannot be created.
void startup_load();
// Reload of both files and the derived paths.
void update_settings();

}  // namespace hs
