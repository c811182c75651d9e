#include "delivery/outbox.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/whole_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace hs {
namespace {

std::size_t documents_in(const json& orders) { return orders.is_array() ? orders.size() : 0; }

// "2026-05-04T10-20-30-..." gives "2026-05-04 10:20:30".
std::string entry_time(const fs::path& entry) {
  std::string name = entry.filename().string();
  if (name.size() < 19 || name[10] != 'T') return name;
  std::string t = name.substr(0, 19);
  t[10] = ' ';
  t[13] = ':';
  t[16] = ':';
  return t;
}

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

Outbox::Outbox(fs::path data_folder)
    : data_folder_(fs::absolute(data_folder).lexically_normal()),
      folder_(data_folder_ / OUTBOX_DIR),
      journal_(data_folder_) {}

fs::path Outbox::put(std::string_view mode, std::string_view session_id, const json& orders, const std::string& device,
                     std::vector<JournalRecord> taken) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06u", sequence_++ % 1000000);
  fs::path path = folder_ / (stamp() + "-" + std::string(session_id) + "-" + seq + ".json");
  json entry = json::object();
  entry["mode"] = std::string(mode);
  entry["orders"] = orders;
  // The exchange history tells whose documents a later delivery took.
  if (!device.empty()) entry["device"] = device;
  if (!taken.empty()) {
    // In the same write as the documents: a document is known to the
    // journal exactly while it waits here or has been delivered.
    entry["device"] = device;
    json records = json::array();
    for (const JournalRecord& record : taken) records.push_back(record.to_json());
    entry["taken"] = std::move(records);
  }
  write_durably(path, compact_text(entry));
  journal_.hold(path, device, std::move(taken));
  std::lock_guard lock(tally_mutex_);
  tally_[path] = tally_of(mode, orders, device);
  return path;
}

void Outbox::remove(const fs::path& entry) {
  try {
    journal_.settle(entry);
  } catch (const std::exception& e) {
    log_as(LogKind::error, "Unable to let go of delivered outbox entry " + entry.string() + ":", std::string(e.what()));
    std::lock_guard lock(tally_mutex_);
    delivered_.insert(entry);
    tally_.erase(entry);
    return;
  }
  std::lock_guard lock(tally_mutex_);
  tally_.erase(entry);
  delivered_.erase(entry);
}

OutboxFigures Outbox::figures() const {
  OutboxFigures figures;
  std::lock_guard lock(tally_mutex_);
  for (const auto& [path, tally] : tally_) {
    if (figures.oldest.empty()) figures.oldest = entry_time(path);
    ++figures.entries;
    figures.documents += tally.documents;
    figures.documents_by_mode[tally.mode] += tally.documents;
  }
  return figures;
}

Outbox::Tally Outbox::tally_of(std::string_view mode, const json& orders, const std::string& device) {
  Tally tally{std::string(mode), documents_in(orders), device, {}};
  if (!orders.is_array()) return tally;
  auto text = [](const json* value) {
    return !value || value->is_null() ? std::string() : value->is_string() ? value->get<std::string>() : compact_text(*value);
  };
  tally.titles_and_types.reserve(orders.size());
  for (const json& document : orders)
    tally.titles_and_types.emplace_back(text(member(document, "title")), text(member(document, "type")));
  return tally;
}

OutboxListing Outbox::waiting(std::size_t limit, std::string_view older_than) const {
  OutboxListing listing;
  std::lock_guard lock(tally_mutex_);
  for (const auto& [path, tally] : tally_) {
    listing.total += tally.documents;
    const std::string since = entry_time(path);
    if (since < older_than && tally.documents) {
      listing.older += tally.documents;
      listing.older_devices.insert(tally.device);
    }
    for (const auto& [title, type] : tally.titles_and_types) {
      if (listing.documents.size() >= limit) break;
      listing.documents.push_back({tally.device, title, type, since});
    }
  }
  return listing;
}

std::vector<OutboxEntry> Outbox::pending() {
  std::vector<fs::path> delivered;
  {
    std::lock_guard lock(tally_mutex_);
    delivered.assign(delivered_.begin(), delivered_.end());
  }
  for (const fs::path& entry : delivered) remove(entry);
  std::vector<OutboxEntry> out;
  std::vector<fs::path> files;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  for (const auto& item : fs::directory_iterator(folder_))
    if (item.path().extension() == ".json" && item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    {
      std::lock_guard lock(tally_mutex_);
      if (delivered_.count(path)) continue;
    }
    try {
      json entry = parse_json(read_whole_file(path));
      const json device = value_or(entry, "device", "");
      out.push_back({path, entry.value("mode", ""), entry.value("orders", json::array()),
                     device.is_string() ? device.get<std::string>() : ""});
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Unreadable outbox entry " + path.string() + " kept:", std::string(e.what()));
    }
  }
  // Counted again from what was found; an entry put meanwhile (after the
  // listing) is still on disk and stays counted.
  std::lock_guard lock(tally_mutex_);
  std::erase_if(tally_, [this](const auto& item) {
    std::error_code ec;
    return !fs::exists(item.first, ec) || delivered_.count(item.first);
  });
  for (std::size_t i = 0; i < out.size(); ++i) tally_[out[i].path] = tally_of(out[i].mode, out[i].orders, out[i].device);
  return out;
}

}  // namespace hs
