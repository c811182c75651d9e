// What the file exchange keeps for the whole run: the orders writer, made
// at start-up for the orders file and the encoding named then, the text
// files encoding settled then, and the writer thread. These are the hooks
// the entry point calls (once the logger is built, when the writer thread
// starts, and at the shutdown). Set up on the main thread before any other
// thread starts; afterwards only the writer's queue changes, and it guards
// itself.
#pragma once

#include "core/json_text.h"
#include "files/queue_writer.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace hs {

// Start-up, after the logger is built: makes the orders writer for
// `orders_out_path` in the encoding `settings` name
// (server.sync-format.encoding, default "windows-1251", kept even when the
// server does not know it), and settles the text files encoding. Called
// again (tests), it replaces both; never once the writer thread runs.
void start_files_exchange(const json& settings, const std::filesystem::path& orders_out_path);

// Start-up, before the listener opens: starts the daemon thread running file_write_worker over
// the orders writer. It lives as long as the process.
void start_orders_writer_thread();

// Shutdown, before the process ends: lets the write in progress end and
// flushes what is queued, waiting at most about `bound` (twice, when a write
// hangs). Returns true when nothing was left unwritten.
bool finish_orders_writer(std::chrono::milliseconds bound = ORDERS_WRITER_SHUTDOWN_WAIT);

// The orders writer; throws std::logic_error before start_files_exchange.
QueueWriter& orders_writer();
// The text files encoding; "windows-1251" until settled.
const std::string& text_files_encoding();

}  // namespace hs
