// The exchange history: every finished or failed exchange leaves one JSON
// line in "history/exchanges.jsonl" in the data folder, rotated by size as
// the log is, with the documents it moved and where they went; so does
// each later delivery of documents that had waited in the outbox ("kind":
// "delivery"), so that one document's trail can be followed. And what the
// status page shows of the exchanges, kept in memory: each connection's
// exchange under way (Connection::watch), today's figures, each device's
// last exchange and when it was last seen. One History for the whole run,
// made by the entry point. Event-loop thread only, except the file
// functions, which any one thread may call, and note_delivery().
#pragma once

#include "core/users.h"
#include "exchange/run_figures.h"
#include "sync/sync.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

inline constexpr std::string_view HISTORY_DIR = "history";
inline constexpr std::string_view HISTORY_FILE_NAME = "exchanges.jsonl";
// Rotated as the log is: at this size the file becomes .1, and five old
// files are kept.
inline constexpr long HISTORY_MAX_BYTES = 1048576;
inline constexpr int HISTORY_BACKUP_COUNT = 5;
// Lines one history request returns when it names no limit, and at most.
inline constexpr std::size_t HISTORY_LIMIT_DEFAULT = 50;
inline constexpr std::size_t HISTORY_LIMIT_MAX = 1000;
// The longest device id, or document title, a history request may name.
inline constexpr std::size_t HISTORY_DEVICE_MAX_BYTES = 1024;

// The results an exchange ends with.
namespace exchange_result {
inline constexpr std::string_view DONE = "done";
inline constexpr std::string_view FAILED = "failed";
// The synchronisation refused the device (its precision, the package
// representation); the copy went back to it untouched.
inline constexpr std::string_view REFUSED = "refused";
inline constexpr std::string_view BLOCKED = "blocked";
}  // namespace exchange_result

// history/exchanges.jsonl in the data folder as it is now.
std::filesystem::path history_path();

// Appends `line` and a line feed in one write to the file, which the
// kernel holds once it returns, so a crash of the server loses no line
// written; first rotates when the file would reach `max_bytes`. Failures
// are logged (error) and give false: the history never stops an exchange.
bool append_history_line(const std::filesystem::path& file, std::string_view line,
                         long max_bytes = HISTORY_MAX_BYTES, int backups = HISTORY_BACKUP_COUNT);

// The newest records of the file and its backups, newest first: at most
// `limit`, only those of `device` when given, and only those that moved a
// document titled `document` (one of their "out" or "in") when given.
// Lines that do not parse are skipped; missing files give nothing.
json newest_history(const std::filesystem::path& file, const std::optional<std::string>& device,
                    const std::optional<std::string>& document, std::size_t limit, int backups = HISTORY_BACKUP_COUNT);
json newest_history(const std::filesystem::path& file, const std::optional<std::string>& device, std::size_t limit,
                    int backups = HISTORY_BACKUP_COUNT);

// Each step seen, and the synchronisation: notes on the connection's
// exchange under way.
void watch_exchange_step(Connection& connection, const json& session);
// The synchronisation's documents: `delivered` as delivery made it (its
// "went" as the exchange's end has settled it by the end).
void watch_exchange_sync(Connection& connection, const Delivered& delivered, const SyncReport& report);

// What the status page shows of the exchanges that have ended.
struct TodayFigures {
  std::string date;  // YYYY-MM-DD, local
  std::map<std::string, std::size_t, std::less<>> results;  // result -> exchanges
  std::vector<double> done_seconds;                         // of each exchange done
};
struct HistoryMemory {
  TodayFigures today;
  std::map<std::string, json, std::less<>> last_exchange;  // device -> its last history record
  std::map<std::string, std::string, std::less<>> last_seen;  // device -> run-state time text
};
class History {
 public:
  // The history file `file`, and the memory read from it and its backups
  // (today's figures of a restart go on).
  explicit History(std::filesystem::path file);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The exchange's start (also one that replaces an exchange under way,
  // which ends that one as failed).
  void exchange_start(Connection& connection, const json& session);
  // Writes the history line of the exchange under way and ends its watch;
  // nothing when none runs. `result` one of exchange_result; "done" becomes
  // "refused" when the synchronisation refused the device. The step reached
  // is the last one seen.
  void exchange_end(Connection& connection, const json& session, std::string_view result,
                    const std::string& message = "");
  // The connection is going: an exchange still under way failed with
  // `reason`, and its device was last seen now; a handheld's bytes stay
  // counted in the run's figures.
  void connection_end(Connection& connection, const json& session, const std::string& reason);
  // A later delivery of documents that waited in the outbox (a record of
  // Delivery::trail_to) goes into the file as a line of its own, beside
  // the exchanges' lines; the memory ignores it. Any thread.
  void note_delivery(const json& record);

  // Today's figures begin again at local midnight.
  const HistoryMemory& memory();
  // What this run has counted since the start (none of it from the files).
  const RunFigures& run() const { return run_; }

 private:
  void roll_today();
  // What one record adds to the memory; today's figures only from today's.
  void remember(const json& record);

  void append(const json& record);

  const std::filesystem::path file_;
  // One append at a time: deliveries are noted on the writer thread.
  std::mutex append_mutex_;
  HistoryMemory memory_;
  RunFigures run_;
};

}  // namespace hs
