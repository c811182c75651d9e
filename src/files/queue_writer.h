// The queued whole-file writer behind the orders file. A synchronisation
// appends documents with add(): it reads the file back, builds the complete
// new text and queues it; the writer thread (file_write_worker) takes the
// texts in order and replaces the file with each one. Where the newest
// text is the writer's own (the newest queued text, or the file as last
// written and still holding exactly that), an append adds its documents'
// text to it rather than parsing and writing every document again: the
// file is the same byte for byte, and an append costs its own documents. Owns the queue and
// the file; add() from any thread (appends run one at a time, each on the
// text of the one before), finish() on the main thread, work() on the
// writer thread only.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

// A text the writer cannot write is tried this many times, this far apart,
// before it is given up and logged as failed.
inline constexpr int ORDERS_WRITE_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds ORDERS_WRITE_RETRY_DELAY{1000};
// The writer thread's step: it looks at each writer this often.
inline constexpr std::chrono::milliseconds ORDERS_WRITER_STEP{100};
// How long the shutdown waits for queued texts to reach the disk.
inline constexpr std::chrono::milliseconds ORDERS_WRITER_SHUTDOWN_WAIT{10000};

class QueueWriter {
 public:
  // `encoding`: the name the file is written and read back in. A name the
  // server does not know is kept as it is: every append then fails (and is
  // logged) rather than falling back to another encoding.
  // `attempts` and `retry_delay`: how a text that cannot be written is
  // retried.
  QueueWriter(std::filesystem::path path, std::string encoding, int attempts = ORDERS_WRITE_ATTEMPTS,
              std::chrono::milliseconds retry_delay = ORDERS_WRITE_RETRY_DELAY);
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // Appends `documents` (a list) after the documents already in the file
  // and those of earlier appends still queued, and queues the new whole
  // text, pretty form, in the writer's encoding. Appends run one at a time.
  // Errors: logged ("Unable to build json {error}"), never thrown; the file
  // is then left as it is. A file that exists but cannot be read, decoded
  // or parsed is never replaced (its documents would be lost).
  // `on_written` runs on the writer thread once a text holding these
  // documents is on disk (never when they were given up or refused).
  // `on_given_up` runs instead when they will not be written: here, when
  // the append is refused, or on the writer thread once their text was
  // given up. Neither runs for texts still queued at finish().
  // `on_writing` runs on the writer thread with the bytes of each text
  // holding these documents just before they replace the file (again for
  // each attempt): what must be known should the process die between the
  // file's replacement and `on_written` is noted there.
  void add(const json& documents, std::function<void()> on_written = {},
           std::function<void()> on_given_up = {},
           std::function<void(std::string_view bytes)> on_writing = {});

  // One step of the writer thread: writes the newest queued text (which
  // holds the documents of every text queued before it, whose waiters it
  // takes over), waiting up to `idle` for one when the queue is empty.
  // Returns true when it wrote a text. Errors: logged; a failed text is retried
  // `attempts` times unless a later text (which holds all of
  // its documents) is queued behind it.
  bool work(std::chrono::milliseconds idle = ORDERS_WRITER_STEP);

  // Shutdown: waits up to `bound` for the queued texts to be written, then
  // stops further writes, letting a write already started end. Returns
  // true when nothing was left unwritten; logs what was.
  bool finish(std::chrono::milliseconds bound = ORDERS_WRITER_SHUTDOWN_WAIT);

  // Texts queued or being written.
  std::size_t pending() const;
  // A text is being written now.
  bool writing() const;
  // The newest failure, of an append or of a write (also one retried
  // later), for the status page. Any thread.
  struct Failure {
    std::string time;  // run-state form
    std::string text;
  };
  std::optional<Failure> last_failure() const;
  // Failures of either kind since the writer was made, each attempt of a
  // retried write counted. Any thread.
  std::uint64_t failures() const;
  // Whether the writer fails now: from a failure on until a text is next
  // written, which is when it recovered. Any thread.
  struct Health {
    std::optional<Failure> last_failure;
    bool failing = false;
    std::string recovered;  // run-state form; "" when it never recovered from a failure
  };
  Health health() const;
  const std::filesystem::path& path() const { return path_; }
  const std::string& encoding() const { return encoding_; }

 private:
  struct Text {
    std::string bytes;
    std::size_t documents = 0;
    int attempts = 0;
    std::chrono::steady_clock::time_point not_before{};
    // Waiting for these documents (and those of texts this one replaced).
    std::vector<std::function<void()>> on_written;
    std::vector<std::function<void()>> on_given_up;
    std::vector<std::function<void(std::string_view)>> on_writing;
  };

  // The documents the next append builds on, and whether the file may be
  // replaced at all.
  bool existing_documents(json& existing, std::string& refusal);
  // The newest text and its count of documents when it is this writer's
  // own: what an append may add its documents' text to.
  struct OwnText {
    std::string bytes;
    std::size_t documents = 0;
  };
  std::optional<OwnText> own_text();
  // `base` with `documents` after its own, as the whole list's pretty form
  // in the writer's encoding would be; nothing when it cannot be made so
  // (the whole text is then built, and says what is wrong).
  std::optional<std::string> appended(const std::string& base, const json& documents) const;
  // Drops the front text for the one behind it (mutex_ held).
  void pass_waiters_on();

  const std::filesystem::path path_;
  const std::string encoding_;
  const int attempts_;
  const std::chrono::milliseconds retry_delay_;
  const bool in_pieces_;  // the encoding lets a text be encoded in pieces

  std::mutex busy_;  // one append at a time

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  // The front text stays queued while it is written, so an append made
  // meanwhile builds on it rather than on the file it is replacing.
  std::deque<Text> queue_;
  // Every document of the newest queued text, kept for encodings that
  // cannot be encoded in pieces.
  json queued_documents_;
  // The bytes the file was last replaced with, once the queue emptied, and
  // their count of documents (encodings in pieces only): the file's size in
  // memory.
  std::optional<OwnText> written_;
  bool writing_ = false;
  bool stopped_ = false;
  std::optional<Failure> last_failure_;
  std::uint64_t failures_ = 0;
  bool failing_ = false;
  std::string recovered_;
};

// The writer thread's body: steps every writer in turn until `stop` is
// requested (at start-up nothing requests it: the thread lives as long as
// the process).
void file_write_worker(const std::vector<QueueWriter*>& writers, std::stop_token stop = {});

}  // namespace hs
