#include "files/queue_writer.h"

#include "core/clock.h"
#include "core/log.h"
#include "files/encoding.h"
#include "files/file_names.h"
#include "files/json_files.h"
#include "core/whole_file.h"

#include <thread>

namespace hs {
namespace {

std::string titles_of(const json& documents) {
  std::string out;
  if (!documents.is_array()) return out;
  for (const json& document : documents) {
    if (!out.empty()) out += ", ";
    std::string title = name_text(member(document, "title"));
    out += title.empty() ? "(no title)" : title;
  }
  return out;
}

}  // namespace

QueueWriter::QueueWriter(std::filesystem::path path, std::string encoding, int attempts,
                         std::chrono::milliseconds retry_delay)
    : path_(std::move(path)),
      encoding_(std::move(encoding)),
      attempts_(attempts),
      retry_delay_(retry_delay),
      in_pieces_([&] {
        std::optional<Encoding> found = Encoding::find(encoding_);
        return found && found->encodes_in_pieces();
      }()) {}

bool QueueWriter::existing_documents(json& existing, std::string& refusal) {
  std::string newest;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      // The file lags behind the queue; the newest queued text already holds
      // the file's documents and those of every earlier append.
      if (!in_pieces_) {
        existing = queued_documents_;
        return true;
      }
      newest = queue_.back().bytes;
    }
  }
  if (!newest.empty()) {
    existing = parse_json(Encoding::named(encoding_).decode(newest));
    return true;
  }
  // The queue is empty and only appends fill it, one at a time: nothing
  // replaces the file while it is read here.
  JsonFileRead read = read_json_file(path_, encoding_);
  using Outcome = JsonFileRead::Outcome;
  if (read.outcome == Outcome::failed) {
    // Replacing content that cannot be read would lose every document in
    // it; the accounting side has to mend or remove the file first.
    refusal = "the orders file " + path_.string() + " cannot be read (" + read.error + ") and is left as it is";
    return false;
  }
  if (read.outcome != Outcome::parsed || !truthy(read.value)) {
    existing = json::array();
    return true;
  }
  if (!read.value.is_array()) {
    refusal = "the orders file " + path_.string() + " holds " + std::string(read.value.type_name()) +
              ", not a list, and is left as it is";
    return false;
  }
  existing = std::move(read.value);
  return true;
}

std::optional<QueueWriter::OwnText> QueueWriter::own_text() {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return OwnText{queue_.back().bytes, queue_.back().documents};
    if (!written_) return std::nullopt;
  }
  // Nothing is queued, and only appends (one at a time) queue: the file is
  // not replaced while it is read here. A file changed since is read again
  // in full, and logged once, by existing_documents.
  std::string bytes;
  try {
    bytes = read_whole_file(path_);
  } catch (const FileError&) {
    return std::nullopt;
  }
  std::size_t documents = 0;
  {
    std::lock_guard lock(mutex_);
    if (!written_ || written_->bytes != bytes) return std::nullopt;
    documents = written_->documents;
  }
  log("Reading and parsing file:", path_);
  return OwnText{std::move(bytes), documents};
}

std::optional<std::string> QueueWriter::appended(const std::string& base, const json& documents) const {
  if (documents.empty()) return base;
  std::string added;
  try {
    added = Encoding::named(encoding_).encode(pretty_text(documents));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (base == "[]") return added;
  // "[\n    {a}\n]" and "[\n    {b}\n]" make "[\n    {a},\n    {b}\n]".
  if (base.size() < 4 || !base.ends_with("\n]") || !added.starts_with("[\n")) return std::nullopt;
  std::string text;
  text.reserve(base.size() + added.size());
  text.append(base, 0, base.size() - 2);
  text += ',';
  text.append(added, 1);
  return text;
}

void QueueWriter::add(const json& documents, std::function<void()> on_written, std::function<void()> on_given_up,
                      std::function<void(std::string_view)> on_writing) {
  std::unique_lock busy(busy_);
  try {
    if (!documents.is_array()) throw std::runtime_error("documents must be a list, not " + compact_text(documents));
    Text text;
    json all;
    bool built = false;
    if (in_pieces_) {
      if (std::optional<OwnText> own = own_text()) {
        if (std::optional<std::string> bytes = appended(own->bytes, documents)) {
          text.bytes = std::move(*bytes);
          text.documents = own->documents + documents.size();
          built = true;
        }
      }
    }
    if (!built) {
      std::string refusal;
      if (!existing_documents(all, refusal)) throw std::runtime_error(refusal);
      for (const json& document : documents) all.push_back(document);
      text.bytes = Encoding::named(encoding_).encode(pretty_text(all));
      text.documents = all.size();
    }
    if (on_written) text.on_written.push_back(std::move(on_written));
    if (on_given_up) text.on_given_up.push_back(std::move(on_given_up));
    if (on_writing) text.on_writing.push_back(std::move(on_writing));
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(text));
    if (!in_pieces_) queued_documents_ = std::move(all);
    changed_.notify_all();
  } catch (const std::exception& e) {
    std::string titles = titles_of(documents);
    std::string text = std::string(e.what()) + (titles.empty() ? "" : "; documents not written: " + titles);
    log("Unable to build json", text);
    {
      std::lock_guard lock(mutex_);
      last_failure_ = Failure{state_time_text(), "Unable to build json " + text};
      ++failures_;
      failing_ = true;
    }
    busy.unlock();
    if (on_given_up) on_given_up();
  }
}

bool QueueWriter::work(std::chrono::milliseconds idle) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    changed_.wait_for(lock, idle);
    return false;
  }
  bool ready = changed_.wait_for(lock, idle, [&] {
    return stopped_ || (!queue_.empty() && (queue_.size() > 1 ||
                                            queue_.front().not_before <= std::chrono::steady_clock::now()));
  });
  if (!ready || stopped_) return false;
  // Every text was built on the one queued before it: the newest holds the
  // documents of all, and only it is written. Under load (many exchanges
  // ending at once) that is one write for many appends, not one each.
  while (queue_.size() > 1) pass_waiters_on();
  writing_ = true;
  // The bytes stay in the queue while they are written; add() only appends
  // at the back, which leaves references to the front valid.
  const std::string& bytes = queue_.front().bytes;
  // Only this thread changes the front text's callbacks (add() appends at
  // the back).
  const auto& on_writing = queue_.front().on_writing;
  lock.unlock();
  for (const auto& noting : on_writing) noting(bytes);
  std::string error;
  try {
    replace_file(path_, bytes);
  } catch (const std::exception& e) {
    error = e.what();
  }
  lock.lock();
  writing_ = false;
  Text& front = queue_.front();
  bool written = error.empty();
  if (!written) {
    last_failure_ = Failure{state_time_text(), "Unable to write file " + path_.string() + ": " + error};
    ++failures_;
    failing_ = true;
  } else if (failing_) {
    failing_ = false;
    recovered_ = state_time_text();
  }
  std::vector<std::function<void()>> done;
  if (written) done = std::move(front.on_written);
  if (!written) {
    ++front.attempts;
    if (queue_.size() > 1) {
      log("Unable to write file " + path_.string() + ":", error + "; a later text replaces it");
      pass_waiters_on();
      changed_.notify_all();
      return false;
    } else if (front.attempts < attempts_) {
      log("Unable to write file " + path_.string() + ":", error + "; attempt", front.attempts, "of", attempts_);
      front.not_before = std::chrono::steady_clock::now() + retry_delay_;
      changed_.notify_all();
      return false;
    } else {
      log_as(LogKind::error, "Unable to write file " + path_.string() + ":",
             error + "; given up after", front.attempts, "attempts,", front.documents, "documents not written");
      done = std::move(front.on_given_up);
    }
  }
  if (queue_.size() == 1) {
    // The file holds the newest text now, or whatever it held before.
    if (written && in_pieces_) written_ = OwnText{std::move(front.bytes), front.documents};
    else written_.reset();
  }
  queue_.pop_front();
  if (queue_.empty()) queued_documents_ = json();
  changed_.notify_all();
  lock.unlock();
  for (auto& callback : done) callback();
  return written;
}

void QueueWriter::pass_waiters_on() {
  // Every later text was built on the front one: whoever waits for the
  // front's documents waits for the next text now.
  Text front = std::move(queue_.front());
  queue_.pop_front();
  for (auto member : {&Text::on_written, &Text::on_given_up}) {
    auto& next = queue_.front().*member;
    auto& earlier = front.*member;
    next.insert(next.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
  }
  auto& next = queue_.front().on_writing;
  next.insert(next.begin(), std::make_move_iterator(front.on_writing.begin()),
              std::make_move_iterator(front.on_writing.end()));
}

bool QueueWriter::finish(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return queue_.empty(); });
  stopped_ = true;
  changed_.notify_all();
  // A write already started may end. Were it cut by the end of the process
  // the file would still be whole (it is replaced by a rename), only its
  // temporary file would be left behind.
  changed_.wait_for(lock, bound, [&] { return !writing_; });
  if (queue_.empty()) return true;
  log_as(LogKind::error, "Unable to write file " + path_.string() + ":", queue_.size(),
         "queued texts not written before shutdown;", queue_.back().documents, "documents in the newest");
  return false;
}

std::size_t QueueWriter::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool QueueWriter::writing() const {
  std::lock_guard lock(mutex_);
  return writing_;
}

std::optional<QueueWriter::Failure> QueueWriter::last_failure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

std::uint64_t QueueWriter::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

QueueWriter::Health QueueWriter::health() const {
  std::lock_guard lock(mutex_);
  return {last_failure_, failing_, recovered_};
}

void file_write_worker(const std::vector<QueueWriter*>& writers, std::stop_token stop) {
  while (!stop.stop_requested()) {
    for (QueueWriter* writer : writers) writer->work();
    if (writers.empty()) std::this_thread::sleep_for(ORDERS_WRITER_STEP);
  }
}

}  // namespace hs
