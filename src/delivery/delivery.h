// Closed documents on their way to the accounting side: one Delivery for
// the whole run, made by the entry point and handed to whatever delivers.
// It keeps the outbox (with its tallies and the delivery journal), the
// order in which synchronisations deliver, the file exchange's orders
// writer and its thread, and the retries of what a writer gave up on. Its
// documents go to the exchange files (the orders file through its writer,
// one file per document, or the text files) or to a management client in
// an "upload" message, their outbox entries let go once they are there. A
// management client is reached through the Connection it came on; delivery
// never searches the registry (the caller names the client).
//
// Threads: take_turn() and deliver() on any thread (synchronisations run
// on workers; deliveries to the files run one at a time, in the order of
// the turns); the writer's callbacks on the writer thread; the rest on the
// event-loop thread, except where said.
#pragma once

#include "core/json_text.h"
#include "delivery/outbox.h"
#include "files/files_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hs {

class Connection;  // core/users.h

// Where a synchronisation's documents went, as the exchange history says
// it: the orders file, one file per document, the text files, a
// management client, or the outbox (a write that failed or still waits).
namespace went {
inline constexpr std::string_view ORDERS_FILE = "orders file";
inline constexpr std::string_view DOCUMENT_FILE = "document file";
inline constexpr std::string_view TEXT_FILES = "text files";
inline constexpr std::string_view MANAGER = "management client";
inline constexpr std::string_view OUTBOX = "outbox";
}  // namespace went

// Documents one history line lists; the rest are only counted. A line is
// read whole by every history request and the file rotates at 1 MB: a
// hundred documents of ordinary titles take about 10 kB, where an exchange
// of 5,000 would take half a megabyte and push the older lines out.
inline constexpr std::size_t TRAIL_DOCUMENTS_MAX = 100;
// Bytes of a title kept in a listed document (titles come from devices).
inline constexpr std::size_t TRAIL_TITLE_MAX_BYTES = 1024;

// The first TRAIL_DOCUMENTS_MAX of `documents` as the history lists them:
// title and type, and with `lines` the number of lines ("list") and, when
// `file` is given, the file each went to ({} for none). Any thread.
json listed_documents(const json& documents, bool lines,
                      const std::function<std::string(const json& document)>& file = {});

// The modes whose documents go to files ("json", "txt"); in the others only
// a management client gets them.
bool delivers_to_files(std::string_view mode);

// The synchronisations deliver in the order of their turns; one whose turn
// has not come waits for those before it (they run on other workers, past
// the same point, and never wait for a later turn). A turn given up (a
// failed synchronisation, a mode without files) lets the next go.
class DeliveryTurns {
 public:
  // The next turn, taken while `step` runs: turns follow the order of
  // these steps.
  std::uint64_t take(const std::function<void()>& step);
  void wait_for(std::uint64_t turn);
  void pass(std::uint64_t turn);

 private:
  std::mutex taking_;  // one step at a time
  std::uint64_t taken_ = 0;
  std::mutex mutex_;  // over the three below
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::set<std::uint64_t> passed_;  // ahead of next_
};

// A synchronisation's turn, passed on every way out (or once delivered).
class DeliveryTurn {
 public:
  DeliveryTurn() = default;
  DeliveryTurn(DeliveryTurns& turns, std::uint64_t number) : turns_(&turns), number_(number) {}
  DeliveryTurn(DeliveryTurn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), number_(other.number_) {}
  DeliveryTurn& operator=(DeliveryTurn&& other) noexcept;
  ~DeliveryTurn() { pass(); }

  // Waits until every earlier turn has passed.
  void wait() const;
  void pass();

 private:
  DeliveryTurns* turns_ = nullptr;
  std::uint64_t number_ = 0;
};

// What a synchronisation hands to delivery.
struct Handover {
  std::string mode;  // server.sync-format.type
  json orders_out = json::array();
  std::filesystem::path entry;  // their outbox entry; empty when nothing was kept
  DeliveryTurn turn;
};

// What deliver() made of it.
struct Delivered {
  // As the files were written from them: in text mode with the texts the
  // export templates fitted (length-fix), otherwise as handed over. The
  // outbox keeps them as handed over, so that a retry fits them once.
  json orders_out;
  // In the modes without files: the entry that the management client of
  // the exchange gets at its end (deliver_to_manager), empty when none.
  std::filesystem::path for_manager;
  // For the exchange history: where the documents go (went::), their
  // outbox entry (ask settle() at the exchange's end), and the documents
  // listed (listed_documents, with the file each goes to).
  std::string went;
  std::filesystem::path entry;
  json listed = json::array();
};

class Delivery {
 public:
  // The outbox of `data_folder`, and the orders writer for `orders_file` in
  // the encodings `settings` name (files/files_run.h).
  Delivery(const std::filesystem::path& data_folder, const json& settings, const std::filesystem::path& orders_file);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  Outbox& outbox() { return outbox_; }
  DeliveryJournal& journal() { return outbox_.journal(); }
  FilesExchange& files() { return files_; }
  const std::string& text_files_encoding() const { return files_.text_files_encoding(); }

  // A synchronisation meets CLOSED_ORDERS in `admit`; its turn follows the
  // order of those steps. Any thread.
  DeliveryTurn take_turn(const std::function<void()>& admit);

  // The handed-over orders out, in their turn: in a file mode written as
  // `settings` say, the entry let go once everything is on disk there; in
  // the others kept for the exchange's management client. Throws on a
  // writer's configuration fault (the entry stays). Any thread.
  Delivered deliver(Handover handover, const json& settings);

  // The documents in one "upload" message to a management client; the
  // outbox entry (when not empty) goes once the whole message has gone to
  // the socket (its completion on the loop), so a crash or a dropped client
  // before that leaves it for the next sync request. An entry that another
  // client has or is being sent, or that is gone, is not sent twice: the
  // message then carries an empty list.
  void deliver_to_manager(const std::shared_ptr<Connection>& manager, json orders_out,
                          const std::filesystem::path& entry);
  // Management client asking for a synchronisation: sends it every waiting
  // entry of the modes it serves that no other client is being sent, one
  // "upload" message each, and lets them go. Returns how many were sent.
  std::size_t deliver_outbox_to(const std::shared_ptr<Connection>& manager);

  // Hands the file-mode entries waiting in the outbox to the accounting
  // side once more, as `settings` say (first letting go of those that an
  // earlier run wrote into the orders file and then died before letting
  // go): at start-up those an earlier run left, later those a writer gave
  // up on. Entries whose documents a writer still holds are left to it.
  // The orders file gets every waiting entry in one append. Failures are
  // logged and the entries wait for the next pass.
  void redeliver_outbox(const json& settings);
  // The while-running pass: redeliver_outbox() when something was given up
  // since the last pass (the event loop calls it every retry interval).
  void retry_outbox(const json& settings);
  // The exchange whose synchronisation handed over `entry` (deliver) ends:
  // true when its documents are where deliver() sent them; otherwise they
  // wait in the outbox, and once delivered later a record of that goes to
  // the trail, naming `device`. An empty entry gives true. Event-loop
  // thread.
  bool settle(const std::filesystem::path& entry, const std::string& device);
  // Where the deliveries of documents that waited in the outbox are told,
  // one history record per entry ({"kind": "delivery", ...}); `note` is
  // called on the writer thread or the loop, nullptr for nowhere. Waits
  // for a call under way, so once it returns the old `note` is never
  // called again.
  void trail_to(std::function<void(const json& record)> note);

  // Start-up, before the writer thread runs: the interval the log promises
  // for a retry, and how the writer thread asks for a retry pass on the
  // loop at once after a successful write (`retry_soon` is called on the
  // writer thread). Without it, retries come only from retry_outbox().
  void keep_moving(std::chrono::seconds interval, std::function<void()> retry_soon);

 private:
  json write_out(const std::string& mode, json orders_out, std::vector<std::filesystem::path> entries,
                 const json& settings);
  void written(const std::vector<std::filesystem::path>& entries, const std::filesystem::path& marker);
  // An entry handed to the files, followed until its documents are there:
  // `exchange_over` once its exchange has been told they wait.
  struct Followed {
    std::string went;
    json listed;
    std::size_t documents = 0;
    std::string device;
    bool exchange_over = false;
    bool written = false;
  };
  void follow(const std::filesystem::path& entry, const std::string& mode, const json& orders, const json& settings,
              const std::string& device, bool exchange_over);
  // The entries' documents are there: noted for their exchange, or told to
  // the trail when it is over.
  void arrived(const std::vector<std::filesystem::path>& entries);
  void tell_trail(const std::filesystem::path& entry, const std::string& went, json listed, std::size_t documents,
                  const std::string& device);
  void waiting_in_outbox(const std::vector<std::filesystem::path>& entries, std::size_t documents);
  void settle_markers();
  bool claimed(const std::filesystem::path& entry);

  Outbox outbox_;
  DeliveryTurns turns_;
  // One delivery to the files at a time: the synchronisations' (on
  // workers, in their turns) and the loop's retry passes. Per-document
  // files of one title are then written whole, one after the other.
  std::mutex files_mutex_;
  // Over the four below, shared with the writer thread and the
  // synchronisations' workers.
  std::mutex mutex_;
  // Outbox entries whose documents a writer holds: a retry leaves them to
  // it, or the orders file would get them twice.
  std::set<std::filesystem::path> held_by_writer_;
  std::map<std::filesystem::path, Followed> followed_;
  std::chrono::seconds retry_interval_;
  std::function<void()> retry_soon_;
  // Where deliveries are told, held while it is called.
  std::mutex trail_mutex_;
  std::function<void(const json&)> trail_;
  // Something was given up since the last retry pass.
  std::atomic<bool> retry_wanted_{false};
  // Outbox entries on their way to a management client: each goes to one
  // client only, until that client has it or has gone. Event-loop thread.
  std::map<std::filesystem::path, std::weak_ptr<Connection>> claims_;
  // Last: its writer thread, which calls back into the members above,
  // ends first.
  FilesExchange files_;
};

}  // namespace hs
