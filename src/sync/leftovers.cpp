#include "sync/leftovers.h"

#include "core/settings.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "delivery/outbox.h"

#include <vector>

namespace hs {
namespace {

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

void remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
  if (ec) log_as(LogKind::warning, "Unable to remove leftover file " + path.string() + ":", ec.message());
  else log("Removed leftover file", path);
}

// Regular files directly in `folder` whose name `wanted` picks.
template <class Pick>
void remove_in(const fs::path& folder, Pick wanted) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    if (wanted(item.path().filename().string())) found.push_back(item.path());
  }
  for (const auto& path : found) remove_file(path);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_session_copy_name(std::string_view name) {
  // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.db, y one of 8, 9, a, b
  if (name.size() != 36 + 3 || !ends_with(name, ".db")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_hex(name[i])) return false;
  }
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

void remove_leftovers() {
  for (const fs::path& file : {SETTINGS_FILE_PATH, STATE_FILE_PATH, ORDERS_OUT_PATH}) {
    fs::path tmp = file;
    tmp += ".tmp";
    remove_file(tmp);
  }
  const fs::path data = FSPath().root();
  auto json_tmp = [](const std::string& name) { return ends_with(name, ".json.tmp"); };
  remove_in(data / OUTBOX_DIR, json_tmp);
  // Per-document files go to "{Type}/out"; "in" and everything else there
  // belong to the accounting side.
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(data, ec)) {
    std::error_code type_ec;
    if (item.is_directory(type_ec) && fs::is_directory(item.path() / "out", type_ec))
      remove_in(item.path() / "out", json_tmp);
  }
  remove_in(data, [](const std::string& name) { return is_session_copy_name(name); });
}

}  // namespace hs
