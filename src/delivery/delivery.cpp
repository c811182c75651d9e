#include "delivery/delivery.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/whole_file.h"
#include "core/users.h"
#include "files/file_names.h"
#include "files/json_files.h"
#include "files/text_export.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace hs {
namespace {

namespace fs = std::filesystem;

std::string entry_names(const std::vector<fs::path>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ", ") + entry.filename().string();
  return out;
}

// The orders file's hand-over marker, "outbox/{entry}.writing": just
// before the writer replaces the orders file with a text holding these
// entries' documents it notes the text's digest here, and the marker goes
// once the entries have been let go. A marker found at the next start whose
// digest is the orders file's says that the process died between the two:
// the documents are in the file, and are not written again.
constexpr std::string_view MARKER_EXTENSION = ".writing";

fs::path marker_for(const std::vector<fs::path>& entries) {
  fs::path marker = entries.front();
  marker.replace_extension(MARKER_EXTENSION);
  return marker;
}

void write_marker(const fs::path& marker, const std::vector<fs::path>& entries, std::string_view bytes) {
  json names = json::array();
  for (const auto& entry : entries) names.push_back(entry.filename().string());
  json record = json::object();
  record["entries"] = std::move(names);
  record["sha256"] = sha256_hex(bytes);
  try {
    // Unflushed: it must outlive a crash of the process, which it does
    // once written; the orders file's own flush comes right after.
    replace_file(marker, compact_text(record), /*flush=*/false);
  } catch (const std::exception& e) {
    // The write goes on: should the process die right after it, these
    // documents would be written again at the next start.
    log_as(LogKind::error, "Unable to write the orders file's hand-over marker " + marker.string() + ":",
           std::string(e.what()));
  }
}

void remove_marker(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
}

// Where a file mode's documents go.
std::string went_for(const std::string& mode, const json& settings) {
  if (mode != "json") return std::string(went::TEXT_FILES);
  return std::string(truthy(value_or(settings, "server.sync-format.separate_out", false)) ? went::DOCUMENT_FILE
                                                                                           : went::ORDERS_FILE);
}

// The file each document goes to, for the history; {} when none is named.
std::function<std::string(const json&)> file_of(const std::string& went, const json& settings,
                                                const fs::path& orders_file) {
  if (went == went::ORDERS_FILE) return [orders_file](const json&) { return orders_file.string(); };
  if (went == went::DOCUMENT_FILE)
    return [settings](const json& document) {
      try {
        return document_file_path(document, settings).string();
      } catch (const std::exception&) {
        return std::string();  // no type: the write fails and says so
      }
    };
  return {};
}

// "{time}-{session id}-{n}.json" (Outbox::put): the session.
json entry_session(const fs::path& entry) {
  constexpr std::size_t TIME_CHARS = 19, SESSION_CHARS = 36;
  const std::string name = entry.filename().string();
  if (name.size() < TIME_CHARS + 1 + SESSION_CHARS) return nullptr;
  return name.substr(TIME_CHARS + 1, SESSION_CHARS);
}

json title_of(const json* title) {
  if (!title || title->is_null()) return nullptr;
  if (!title->is_string()) return name_text(title);
  const std::string& text = title->get_ref<const std::string&>();
  return text.size() <= TRAIL_TITLE_MAX_BYTES ? text : printable_line(text, TRAIL_TITLE_MAX_BYTES);
}

}  // namespace

json listed_documents(const json& documents, bool lines, const std::function<std::string(const json&)>& file) {
  json out = json::array();
  if (!documents.is_array()) return out;
  for (const json& document : documents) {
    if (out.size() == TRAIL_DOCUMENTS_MAX) break;
    json item = json::object();
    item["title"] = title_of(member(document, "title"));
    const json type = value_or(document, "type", nullptr);
    item["type"] = type.is_string() || type.is_null() ? type : json(name_text(&type));
    if (lines) {
      const json* list = member(document, "list");
      item["lines"] = list && list->is_array() ? list->size() : 0;
    }
    if (file) {
      std::string name = file(document);
      if (!name.empty()) item["file"] = std::move(name);
    }
    out.push_back(std::move(item));
  }
  return out;
}

bool delivers_to_files(std::string_view mode) { return mode == "json" || mode == "txt"; }

std::uint64_t DeliveryTurns::take(const std::function<void()>& step) {
  std::lock_guard lock(taking_);
  step();
  return taken_++;
}

void DeliveryTurns::wait_for(std::uint64_t turn) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return next_ == turn; });
}

void DeliveryTurns::pass(std::uint64_t turn) {
  std::lock_guard lock(mutex_);
  passed_.insert(turn);
  while (passed_.erase(next_)) ++next_;
  changed_.notify_all();
}

DeliveryTurn& DeliveryTurn::operator=(DeliveryTurn&& other) noexcept {
  if (this != &other) {
    pass();
    turns_ = std::exchange(other.turns_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

void DeliveryTurn::wait() const {
  if (turns_) turns_->wait_for(number_);
}

void DeliveryTurn::pass() {
  if (turns_) std::exchange(turns_, nullptr)->pass(number_);
}

Delivery::Delivery(const fs::path& data_folder, const json& settings, const fs::path& orders_file)
    : outbox_(data_folder), retry_interval_(OUTBOX_RETRY_INTERVAL_DEFAULT), files_(settings, orders_file) {}

DeliveryTurn Delivery::take_turn(const std::function<void()>& admit) {
  return DeliveryTurn(turns_, turns_.take(admit));
}

Delivered Delivery::deliver(Handover handover, const json& settings) {
  Delivered out;
  if (!delivers_to_files(handover.mode)) {
    handover.turn.pass();
    out.went = went::MANAGER;
    out.entry = handover.entry;
    out.listed = listed_documents(handover.orders_out, true);
    out.orders_out = std::move(handover.orders_out);
    out.for_manager = std::move(handover.entry);
    return out;
  }
  handover.turn.wait();
  out.went = went_for(handover.mode, settings);
  out.listed = listed_documents(handover.orders_out, true,
                                file_of(out.went, settings, files_.orders_writer().path()));
  out.entry = handover.entry;
  // Followed before the write: the writer thread may be done with it first.
  if (!out.entry.empty()) follow(out.entry, handover.mode, handover.orders_out, settings, "", false);
  try {
    out.orders_out = write_out(handover.mode, std::move(handover.orders_out), {handover.entry}, settings);
  } catch (...) {
    // The exchange fails with this and never settles the entry: a later
    // delivery of it is told to the trail.
    std::lock_guard lock(mutex_);
    if (auto it = followed_.find(out.entry); it != followed_.end()) it->second.exchange_over = true;
    throw;
  }
  return out;
}

void Delivery::follow(const fs::path& entry, const std::string& mode, const json& orders, const json& settings,
                      const std::string& device, bool exchange_over) {
  Followed followed;
  followed.went = went_for(mode, settings);
  followed.listed = listed_documents(orders, true, file_of(followed.went, settings, files_.orders_writer().path()));
  followed.documents = orders.is_array() ? orders.size() : 0;
  followed.device = device;
  followed.exchange_over = exchange_over;
  std::lock_guard lock(mutex_);
  // One followed already keeps what its exchange was told.
  followed_.try_emplace(entry, std::move(followed));
}

void Delivery::arrived(const std::vector<fs::path>& entries) {
  struct Told {
    fs::path entry;
    Followed followed;
  };
  std::vector<Told> told;
  {
    std::lock_guard lock(mutex_);
    for (const fs::path& entry : entries) {
      auto it = followed_.find(entry);
      if (it == followed_.end()) continue;
      if (!it->second.exchange_over) {
        it->second.written = true;
        continue;
      }
      told.push_back({entry, std::move(it->second)});
      followed_.erase(it);
    }
  }
  for (Told& t : told) tell_trail(t.entry, t.followed.went, std::move(t.followed.listed), t.followed.documents,
                                  t.followed.device);
}

void Delivery::tell_trail(const fs::path& entry, const std::string& where, json listed, std::size_t documents,
                          const std::string& device) {
  json record = json::object();
  record["kind"] = "delivery";
  record["time"] = state_time_text();
  record["deviceId"] = device.empty() ? json(nullptr) : json(device);
  record["session"] = entry_session(entry);
  record["entry"] = entry.filename().string();
  record["documents_out"] = documents;
  const std::size_t shown = listed.size();
  for (json& item : listed) {
    json file = value_or(item, "file", nullptr);
    item.erase("file");
    item["went"] = where;
    if (!file.is_null()) item["file"] = std::move(file);
  }
  record["out"] = std::move(listed);
  record["out_more"] = documents - std::min(documents, shown);
  std::lock_guard lock(trail_mutex_);
  if (trail_) trail_(record);
}

bool Delivery::settle(const fs::path& entry, const std::string& device) {
  if (entry.empty()) return true;
  std::lock_guard lock(mutex_);
  auto it = followed_.find(entry);
  if (it == followed_.end()) return false;
  if (it->second.written) {
    followed_.erase(it);
    return true;
  }
  it->second.exchange_over = true;
  it->second.device = device;
  return false;
}

void Delivery::trail_to(std::function<void(const json&)> note) {
  std::lock_guard lock(trail_mutex_);
  trail_ = std::move(note);
}

void Delivery::waiting_in_outbox(const std::vector<fs::path>& entries, std::size_t documents) {
  if (entries.empty()) return;
  retry_wanted_ = true;
  std::chrono::seconds interval;
  {
    std::lock_guard lock(mutex_);
    interval = retry_interval_;
  }
  log_as(LogKind::warning, std::to_string(documents) + " closed documents wait in the outbox (" +
                               entry_names(entries) +
                               ") and are written once the files can be written: tried again every " +
                               std::to_string(interval.count()) + " s and at once after the next successful write");
}

// Start-up: the markers an earlier run left. Entries whose documents the
// orders file holds already are let go; the others wait to be written.
void Delivery::settle_markers() {
  std::error_code ec;
  std::vector<fs::path> markers;
  for (const auto& item : fs::directory_iterator(outbox_.folder(), ec))
    if (item.path().extension() == MARKER_EXTENSION) markers.push_back(item.path());
  if (markers.empty()) return;
  std::string digest;
  try {
    digest = sha256_hex(read_whole_file(files_.orders_writer().path()));
  } catch (const FileError&) {
    // No file: nothing of theirs is in it.
  }
  for (const fs::path& marker : markers) {
    json record;
    try {
      record = parse_json(read_whole_file(marker));
    } catch (const std::exception&) {
      remove_marker(marker);
      continue;
    }
    const json* entries = member(record, "entries");
    if (!digest.empty() && value_or(record, "sha256", "") == digest && entries && entries->is_array()) {
      for (const json& name : *entries) {
        if (!name.is_string()) continue;
        const fs::path entry = outbox_.folder() / name.get<std::string>();
        if (!fs::exists(entry, ec)) continue;
        log("Closed documents of outbox entry " + name.get<std::string>() +
            " are in the orders file already (the server stopped before letting the entry go); not written again");
        outbox_.remove(entry);
      }
    }
    remove_marker(marker);
  }
}

// A claim lapses with its client's connection: the message never went whole.
bool Delivery::claimed(const fs::path& entry) {
  auto it = claims_.find(entry);
  if (it == claims_.end()) return false;
  ConnectionPtr holder = it->second.lock();
  if (holder && holder->is_open()) return true;
  claims_.erase(it);
  return false;
}

// The writer thread: the entries' documents are in the orders file.
void Delivery::written(const std::vector<fs::path>& entries, const fs::path& marker) {
  // Removed before it is let go: a retry never sees it on disk and free.
  for (const auto& entry : entries) outbox_.remove(entry);
  if (!marker.empty()) remove_marker(marker);
  arrived(entries);
  std::function<void()> retry_soon;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries) held_by_writer_.erase(entry);
    if (retry_wanted_) retry_soon = retry_soon_;
  }
  if (retry_soon) retry_soon();
}

// The file modes: the orders file (or one file per document) or the text
// files. The outbox entries go once everything is on disk there.
// Returns the orders out as written (text mode: fitted by the templates).
json Delivery::write_out(const std::string& mode, json orders_out, std::vector<fs::path> entries,
                         const json& settings) {
  std::lock_guard files(files_mutex_);
  std::erase(entries, fs::path());
  const std::size_t documents = orders_out.is_array() ? orders_out.size() : 0;
  if (mode != "json") {
    if (write_txt(orders_out, settings, text_files_encoding())) {
      for (const auto& entry : entries) outbox_.remove(entry);
      arrived(entries);
    } else {
      waiting_in_outbox(entries, documents);
    }
    return orders_out;
  }
  {
    std::lock_guard lock(mutex_);
    held_by_writer_.insert(entries.begin(), entries.end());
  }
  auto let_go = [this, entries] {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries) held_by_writer_.erase(entry);
  };
  const fs::path marker = entries.empty() ? fs::path() : marker_for(entries);
  std::function<void(std::string_view)> note;
  if (!entries.empty()) note = [marker, entries](std::string_view bytes) { write_marker(marker, entries, bytes); };
  try {
    write_json(
        orders_out, settings, files_.orders_writer(), [this, entries, marker] { written(entries, marker); },
        [this, entries, let_go, documents, marker] {
          if (!marker.empty()) remove_marker(marker);
          let_go();
          waiting_in_outbox(entries, documents);
        },
        std::move(note));
  } catch (...) {
    let_go();
    throw;
  }
  return orders_out;
}

void Delivery::deliver_to_manager(const ConnectionPtr& manager, json orders_out, const fs::path& entry) {
  json upload = json::object();
  upload["action"] = "upload";
  std::function<void()> delivered;
  if (!entry.empty()) {
    std::error_code ec;
    if (claimed(entry) || !fs::exists(entry, ec)) {
      // A client has them, or is being sent them: not twice.
      orders_out = json::array();
    } else {
      claims_[entry] = manager;
      delivered = [this, entry] {
        outbox_.remove(entry);
        claims_.erase(entry);
      };
    }
  }
  upload["orders"] = std::move(orders_out);
  user_send_messsage(*manager, upload, true, std::move(delivered));
}

std::size_t Delivery::deliver_outbox_to(const ConnectionPtr& manager) {
  std::size_t sent = 0;
  for (OutboxEntry& entry : outbox_.pending()) {
    if (delivers_to_files(entry.mode) || claimed(entry.path)) continue;
    const std::size_t documents = entry.orders.is_array() ? entry.orders.size() : 0;
    tell_trail(entry.path, std::string(went::MANAGER), listed_documents(entry.orders, true), documents, entry.device);
    deliver_to_manager(manager, std::move(entry.orders), entry.path);
    ++sent;
  }
  return sent;
}

void Delivery::redeliver_outbox(const json& settings) {
  retry_wanted_ = false;
  {
    // A marker of a write still under way is the writer's.
    std::lock_guard lock(mutex_);
    if (held_by_writer_.empty()) settle_markers();
  }
  // The orders file takes every waiting entry in one append, oldest first:
  // one read and one write however many there are.
  json orders = json::array();
  std::vector<fs::path> entries;
  auto deliver = [this, &settings](const std::string& mode, json documents, std::vector<fs::path> paths) {
    try {
      write_out(mode, std::move(documents), paths, settings);
    } catch (const std::exception& e) {
      // A writer's configuration fault must not keep the server down; the
      // entries stay for the next pass.
      log_as(LogKind::error, "Unable to deliver " + entry_names(paths) + ":", std::string(e.what()));
      retry_wanted_ = true;
    }
  };
  for (OutboxEntry& entry : outbox_.pending()) {
    if (!delivers_to_files(entry.mode)) continue;
    {
      std::lock_guard lock(mutex_);
      if (held_by_writer_.count(entry.path)) continue;
    }
    log("Delivering closed documents kept in the outbox:", entry.path);
    follow(entry.path, entry.mode, entry.orders, settings, entry.device, true);
    if (entry.mode == "txt") {
      deliver("txt", std::move(entry.orders), {entry.path});
      continue;
    }
    if (entry.orders.is_array())
      for (auto& document : entry.orders) orders.push_back(std::move(document));
    entries.push_back(entry.path);
  }
  if (!entries.empty()) deliver("json", std::move(orders), std::move(entries));
}

void Delivery::retry_outbox(const json& settings) {
  if (retry_wanted_) redeliver_outbox(settings);
}

void Delivery::keep_moving(std::chrono::seconds interval, std::function<void()> retry_soon) {
  std::lock_guard lock(mutex_);
  retry_interval_ = interval;
  retry_soon_ = std::move(retry_soon);
}

}  // namespace hs
