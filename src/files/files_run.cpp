#include "files/files_run.h"

#include "core/config.h"
#include "files/encoding.h"
#include "files/text_import.h"

#include <stdexcept>

namespace hs {

FilesExchange::FilesExchange(const json& settings, const std::filesystem::path& orders_out_path)
    : writer_(std::make_shared<QueueWriter>(orders_out_path, encoding_setting(settings).name)),
      text_files_encoding_(settle_text_files_encoding(settings)) {}

FilesExchange::~FilesExchange() { finish_writer(); }

void FilesExchange::start_writer_thread() {
  if (thread_.joinable()) throw std::logic_error("the orders writer thread already runs");
  thread_ = std::jthread([writer = writer_](std::stop_token stop) { file_write_worker({writer.get()}, stop); });
}

bool FilesExchange::finish_writer(std::chrono::milliseconds bound) {
  const bool written = writer_->finish(bound);
  if (!thread_.joinable()) return written;
  thread_.request_stop();
  if (writer_->writing())
    thread_.detach();  // a hung write: the thread keeps its own hold on the writer
  else
    thread_.join();
  return written;
}

}  // namespace hs
