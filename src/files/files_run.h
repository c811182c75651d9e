// What the file exchange keeps for the whole run: the orders writer, made
// for the orders file in the encoding named at start-up, the text files
// encoding settled then, and the writer thread. Made on the main thread
// before any other thread uses it; afterwards only the writer's queue
// changes, and it guards itself. The writer thread ends with finish() or
// the object.
#pragma once

#include "core/json_text.h"
#include "files/queue_writer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace hs {

class FilesExchange {
 public:
  // The orders writer for `orders_out_path` in the encoding `settings` name
  // (server.sync-format.encoding, default "windows-1251", kept even when
  // the server does not know it), and the text files encoding.
  FilesExchange(const json& settings, const std::filesystem::path& orders_out_path);
  ~FilesExchange();
  FilesExchange(const FilesExchange&) = delete;
  FilesExchange& operator=(const FilesExchange&) = delete;

  // Start-up, before the listener opens: the thread running
  // file_write_worker over the orders writer. Once only.
  void start_writer_thread();

  // Shutdown: lets the write in progress end and flushes what is queued,
  // waiting at most about `bound` (twice, when a write hangs), then ends the
  // writer thread. A thread still inside a hung write is left to the end
  // of the process, with the writer it uses. Returns true when nothing was
  // left unwritten.
  bool finish_writer(std::chrono::milliseconds bound = ORDERS_WRITER_SHUTDOWN_WAIT);

  QueueWriter& orders_writer() { return *writer_; }
  const QueueWriter& orders_writer() const { return *writer_; }
  const std::string& text_files_encoding() const { return text_files_encoding_; }

 private:
  // Shared with the writer thread, which may outlive the object in a hung
  // write.
  std::shared_ptr<QueueWriter> writer_;
  std::string text_files_encoding_;
  std::jthread thread_;
};

}  // namespace hs
