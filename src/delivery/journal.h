// The delivery journal: the closed documents each device has given up
// (taken out of its database copy, and delivered or waiting in the outbox
// to be), kept while the device may still hold them. A device whose cleaned
// database never reached it (a dropped upload, a crash, a stop) brings the
// same documents back at its next exchange; those the journal knows,
// unchanged, are not delivered a second time.
//
// On disk, in the data folder, nothing is written apart from the outbox:
// a synchronisation's records travel in its outbox entry ("device",
// "taken"), in the same durable write as its documents, so that a document
// is either both waiting and known or neither. Once the entry is delivered
// it moves into "journal/" with one rename. "journal/retired.json" holds,
// per device, the number up to which its records are retired. Records of a
// device retire once an exchange of that device ends with its cleaned copy
// accepted, and in any case after JOURNAL_KEEP_DAYS.
//
// Any thread: synchronisations stamp and hold records on their workers,
// delivery settles entries on the writer thread and the loop, the
// exchange's end retires on the loop. One instance per data folder, the
// outbox's (delivery/outbox.h).
#pragma once

#include "core/json_text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

inline constexpr std::string_view JOURNAL_DIR = "journal";
inline constexpr std::string_view JOURNAL_RETIRED_FILE = "retired.json";
// A device that never finishes another exchange lets its records go after
// this long.
inline constexpr int JOURNAL_KEEP_DAYS = 30;

// One document a device gave up, as it was then.
struct JournalRecord {
  std::uint64_t number = 0;  // in the order taken, across restarts
  std::string session;       // the connection's session id
  std::string time;          // local, run-state form
  std::int64_t unix_time = 0;
  json document;             // its DOCUMENTS row id on the device
  json type;
  json title;
  std::string digest;        // of its orders-out record

  json to_json() const;
  // Nothing when `value` is not a record of this form.
  static std::optional<JournalRecord> from_json(const json& value);
};

class DeliveryJournal {
 public:
  // Reads the journal, the outbox entries' records and the retirement
  // marks under `data_folder`; what cannot be read is logged and skipped.
  explicit DeliveryJournal(std::filesystem::path data_folder);
  DeliveryJournal(const DeliveryJournal&) = delete;
  DeliveryJournal& operator=(const DeliveryJournal&) = delete;

  // The live record of `device` for this document version, if there is one.
  std::optional<JournalRecord> find(const std::string& device, const json& document, const json& type,
                                    const json& title, std::string_view digest) const;

  // Numbers records for documents taken now (their `session`, `time` and
  // `number` filled in), after every record numbered before.
  void stamp(std::vector<JournalRecord>& records, const std::string& session);
  // The records are on disk in the outbox entry `entry` (Outbox::put wrote
  // them): from now on find() knows them.
  void hold(const std::filesystem::path& entry, const std::string& device, std::vector<JournalRecord> records);

  // The entry's documents were delivered: it moves into the journal, or
  // goes when none of its records is live any more. Throws FileError when
  // it can neither move nor go.
  void settle(const std::filesystem::path& entry);

  // The highest number handed out so far.
  std::uint64_t mark() const;
  // An exchange of `device` ended with its cleaned copy accepted, the copy
  // of a synchronisation that ran at mark() == `through`: the device holds
  // none of the documents recorded up to there. Failures to write are
  // logged; the records then retire in memory only.
  void retire(const std::string& device, std::uint64_t through);

  // Live records, of one device or of all.
  std::size_t records(const std::string& device = "") const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Entry {
    std::string device;
    std::vector<JournalRecord> records;
    bool settled = false;  // in the journal folder, not the outbox
  };
  bool live(const std::string& device, const JournalRecord& record, std::int64_t now) const;
  // Drops what is no longer live; settled files left with nothing go.
  void purge_locked(std::int64_t now);
  void write_marks_locked();
  void read_entries(const std::filesystem::path& folder, bool settled);

  const std::filesystem::path data_folder_;
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;  // over everything below
  std::map<std::string, Entry> entries_;  // by file name
  std::map<std::string, std::uint64_t> retired_through_;
  std::uint64_t last_number_ = 0;
};

}  // namespace hs
