// The outbox: closed documents taken out of a handheld wait here, in the
// data folder, until the accounting side has them. An entry is written
// durably (temporary file, flushed, renamed) before the cleaned database can
// go back to the device, and removed only once its documents were
// delivered, so a crash repeats a document at worst and never drops one.
// Entries are files "outbox/{time}-{session id}-{n}.json" holding
// {"mode": "json" | "txt" | "api", "orders": [...]}, "device" (the device
// they came from, when known) and, where the delivery journal keeps the
// documents' records, "taken" (delivery/journal.h). A delivered entry with
// records moves into the journal rather than going. put() and remove() from
// any thread (each entry is its own file, written under a name of its own
// and renamed into place; synchronisations put theirs on their workers);
// pending() on the event-loop thread. figures() and waiting() from any
// thread: what waits is kept in memory as entries come and go, so looking
// costs no folder scan. One Outbox per data folder, with the folder's journal.
#pragma once

#include "core/json_text.h"
#include "delivery/journal.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hs {

namespace fs = std::filesystem;

inline constexpr std::string_view OUTBOX_DIR = "outbox";

struct OutboxEntry {
  fs::path path;
  std::string mode;
  json orders;
  std::string device;  // "" when the entry names none
};

struct OutboxFigures {
  std::size_t entries = 0;
  std::size_t documents = 0;
  std::string oldest;  // "YYYY-MM-DD HH:MM:SS" of the oldest entry, "" when none waits
  std::map<std::string, std::size_t> documents_by_mode;
};

// One closed document waiting, as the status page lists it.
struct WaitingDocument {
  std::string device;  // "" when the entry does not say
  std::string title;
  std::string type;
  std::string since;  // "YYYY-MM-DD HH:MM:SS" of its entry
};

struct OutboxListing {
  std::vector<WaitingDocument> documents;  // the oldest, up to the limit asked for
  std::size_t total = 0;                   // every waiting document
  // Waiting since before the time asked for, and the devices they came from.
  std::size_t older = 0;
  std::set<std::string> older_devices;
};

class Outbox {
 public:
  // The outbox of `data_folder` and its delivery journal, read from disk.
  explicit Outbox(fs::path data_folder);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores the documents, with the journal records of `device` for them
  // (`taken`, stamped; none when the journal keeps nothing for them), which
  // the journal then holds; throws when they cannot be made durable (the
  // exchange then stops before the device loses them).
  fs::path put(std::string_view mode, std::string_view session_id, const json& orders, const std::string& device = "",
               std::vector<JournalRecord> taken = {});
  // The delivered entry goes (into the journal when it holds records); a
  // missing one is not an error. One that can be neither moved nor removed
  // is logged and counts as delivered for the rest of the run: pending()
  // leaves it out and tries to let it go again.
  void remove(const fs::path& entry);
  // Every waiting entry, oldest first (unreadable entries are logged and
  // kept). The counts of figures() start again from what it finds.
  std::vector<OutboxEntry> pending();
  // What waits now, as put(), remove() and pending() have counted it.
  OutboxFigures figures() const;
  // The `limit` oldest waiting documents and the count of all; `older`
  // counts those waiting since before `older_than` ("YYYY-MM-DD HH:MM:SS").
  OutboxListing waiting(std::size_t limit, std::string_view older_than) const;

  DeliveryJournal& journal() { return journal_; }
  const fs::path& folder() const { return folder_; }
  const fs::path& data_folder() const { return data_folder_; }

 private:
  // The waiting entries as the status page counts them, by path (whose
  // name begins with the entry's time, so the first is the oldest).
  struct Tally {
    std::string mode;
    std::size_t documents = 0;
    std::string device;
    std::vector<std::pair<std::string, std::string>> titles_and_types;
  };
  static Tally tally_of(std::string_view mode, const json& orders, const std::string& device);

  const fs::path data_folder_;
  const fs::path folder_;
  DeliveryJournal journal_;
  std::atomic<unsigned> sequence_{0};
  mutable std::mutex tally_mutex_;  // over the two below
  std::map<fs::path, Tally> tally_;
  // Delivered entries that could not be let go: never handed out again in
  // this run.
  std::set<fs::path> delivered_;
};

}  // namespace hs
