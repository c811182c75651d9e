#include "files/files_run.h"

#include "core/config.h"
#include "core/log.h"
#include "core/thread.h"
#include "files/encoding.h"
#include "files/text_import.h"

#include <memory>
#include <stdexcept>

namespace hs {
namespace {

// Never destroyed: the daemon writer thread may still be using the writer
// while the process ends.
QueueWriter* g_orders_writer = nullptr;
std::string g_text_files_encoding(FILES_ENCODING_DEFAULT);
bool g_thread_started = false;

}  // namespace

void start_files_exchange(const json& settings, const std::filesystem::path& orders_out_path) {
  if (g_thread_started) throw std::logic_error("the orders writer thread already runs");
  delete g_orders_writer;
  g_orders_writer = new QueueWriter(orders_out_path, encoding_setting(settings).name);
  g_text_files_encoding = settle_text_files_encoding(settings);
}

void start_orders_writer_thread() {
  QueueWriter* writer = &orders_writer();
  g_thread_started = true;
  ThreadWithReturnValue<void> thread([writer] { file_write_worker({writer}); }, "file_write_worker");
  thread.start();
  // Daemon: dropping the handle detaches the thread.
}

bool finish_orders_writer(std::chrono::milliseconds bound) {
  if (!g_orders_writer) return true;
  return g_orders_writer->finish(bound);
}

QueueWriter& orders_writer() {
  if (!g_orders_writer) throw std::logic_error("the orders writer is made at start-up, before any synchronisation");
  return *g_orders_writer;
}

const std::string& text_files_encoding() { return g_text_files_encoding; }

}  // namespace hs
