#include "delivery/outbox.h"

#include "core/clock.h"
#include "core/fs_path.h"
#include "core/log.h"
#include "core/whole_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace hs {
namespace {

std::atomic<unsigned> g_sequence{0};

void write_durably(const fs::path& path, const std::string& text) {
  try {
    replace_file(path, text);
  } catch (const FileError& e) {
    fs::path named = path;
    if (e.temporary()) named += ".tmp";
    throw std::runtime_error("Unable to write outbox entry " + named.string() + ": " + std::strerror(e.code().value()));
  }
}

std::string stamp() {
  std::string t = state_time_text();
  t.resize(19);
  for (char& c : t)
    if (c == ' ' || c == ':') c = c == ' ' ? 'T' : '-';
  return t;
}

}  // namespace

fs::path outbox_put(std::string_view mode, std::string_view session_id, const json& orders) {
  fs::path folder = FSPath().join(OUTBOX_DIR);
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06u", g_sequence++ % 1000000);
  fs::path path = folder / (stamp() + "-" + std::string(session_id) + "-" + seq + ".json");
  json entry = json::object();
  entry["mode"] = std::string(mode);
  entry["orders"] = orders;
  write_durably(path, compact_text(entry));
  return path;
}

void outbox_remove(const fs::path& entry) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) log_as(LogKind::error, "Unable to remove outbox entry " + entry.string() + ":", ec.message());
}

std::vector<OutboxEntry> outbox_pending() {
  std::vector<OutboxEntry> out;
  fs::path folder = FSPath().join(OUTBOX_DIR);
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".json" && item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    try {
      json entry = parse_json(read_whole_file(path));
      out.push_back({path, entry.value("mode", ""), entry.value("orders", json::array())});
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Unreadable outbox entry " + path.string() + " kept:", std::string(e.what()));
    }
  }
  return out;
}

}  // namespace hs
