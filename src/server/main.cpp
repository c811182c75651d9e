// Entry point: the start-up sequence, the event loop and the shutdown.
#include "core/clock.h"
#include "core/settings.h"
#include "core/config.h"
#include "core/log.h"
#include "core/port.h"
#include "core/fs_path.h"
#include "core/thread.h"
#include "exchange/shared_state.h"
#include "fleet/wakeup.h"
#include "server/access.h"
#include "server/command_line.h"
#include "server/instance_check.h"
#include "server/quick_setup.h"
#include "server/start_settings.h"
#include "server/tls.h"
#include "server/ws_server.h"
#include "sync/leftovers.h"
#include "sync/sync.h"

#include <sqlite3.h>
#ifdef HS_ALLOCATOR_MIMALLOC
#include <mimalloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace hs {
namespace {

ListenOptions listen_options(const ConnectionSettings& connection, const WorkerLimits& workers, AccessPolicy access,
                             std::optional<TlsSettings> tls) {
  ListenOptions options;
  options.tls = std::move(tls);
  options.connection = connection;
  options.workers = workers;
#ifdef HS_ALLOCATOR_MIMALLOC
  // mimalloc keeps a thread's freed pages for that thread: without this a
  // pool thread would hold the peak of the largest step it ever ran.
  options.after_heavy_step = [] { mi_collect(true); };
#endif
  options.access = std::move(access);
  return options;
}

// Shutdown, first half, on the loop: stop accepting, close the open
// connections (1001), end the loop. The rest follows in finish_shutdown()
// once the loop has returned.
void graceful_death(WsServer& server, int signal, int& stop_signal) {
  stop_signal = signal;
  server.stop();
}

// Shutdown, second half, once the loop has returned: the run state saved,
// the orders writer's queue flushed, the log and the console written out.
void finish_shutdown(Delivery& delivery) {
  (*STATE)["finished_ts"] = state_time_text();
  save_state();
  log("All done, quit.");
  // The orders writer finishes the write it is in and flushes its queue;
  // the loop it would ask for a retry is gone.
  delivery.keep_moving(std::chrono::seconds(OUTBOX_RETRY_INTERVAL_DEFAULT), nullptr);
  delivery.files().finish_writer();
  delivery.trail_to(nullptr);  // the history goes before the delivery

  if (auto* logger = current_logger()) logger->flush();
  stop_console_writer();
  std::fflush(nullptr);
}

// The first-run dialogue, when the server was never set up.
void first_run(StoppableThreads& wakeups, const AccessPolicy& access) {
  std::cout << "Starting server initialization. Please, provide some info." << std::endl;
  check_dirs();
  quick_setup(std::cin, std::cout, wakeups);
  // What the dialogue does not ask: who may manage the server.
  std::cout << access.recommendation() << std::endl;
  std::cout << "Initialization completed." << std::endl;
}

// The line after "Starting server.": what this run uses.
void log_what_runs(const std::string& sync_mode, const WorkerLimits& workers) {
  log("Version " + std::string(SERVER_VERSION) + "; settings " + SETTINGS_FILE_PATH.string() + "; data folder " +
      fs::absolute(FSPath().root()).lexically_normal().string() + "; sync type " + sync_mode + "; " +
      std::to_string(workers.threads) + " worker threads");
}

int start() {
  // Every peer holds a descriptor; the soft limit is often far below what
  // the system allows.
  raise_descriptor_limit();
  start_threads_with_small_stacks();
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation: synchronisations on several workers would queue on it. The
  // server never reads them. Only possible before SQLite's first use.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // State, settings, derived paths, the data folder and its "backup".
  set_base_dir(executable_dir());
  // A service never set up: the first-run questions would meet the end of
  // input at once. One line says how to do the first start; nothing is
  // created.
  if (!console_can_answer() && !marked_set_up(STATE_FILE_PATH)) {
    std::cout << first_start_needs_a_console(BASE_DIR.string()) << std::endl;
    return 1;
  }
  startup_load();
  // The logger reads settings.json by itself.
  build_logger();

  // The handhelds' wake-up attempts, cut short and waited for at the end.
  StoppableThreads wakeups;
  // Who may manage the server: a bad entry stops the start here, before
  // the dialogue could add a handheld under it.
  AccessPolicy access = AccessPolicy::from_settings(*SETTINGS);
  if (!truthy(value_or(*STATE, "inited", false))) first_run(wakeups, access);
  // Connection settings as they are in memory now.
  const ConnectionSettings conn = connection_settings(*SETTINGS);
  const WorkerLimits workers = worker_limits(*SETTINGS);
  const std::chrono::seconds retry_every = retry_interval(*SETTINGS);
  // An unknown sync type would have every exchange fail; each
  // synchronisation reads it again.
  const std::string sync_mode = sync_type(*SETTINGS);
  // Certificate and key read now: a broken file stops the start here.
  std::optional<TlsSettings> tls = tls_settings(*SETTINGS, BASE_DIR);
  // Never beside a running instance.
  if (!is_network_ok(conn.address, conn.port)) return 0;
  // From here on nothing waits on the console.
  start_console_writer();
  log("Starting server.");
  log_what_runs(sync_mode, workers);
  // What a run cut short left behind; only now, once no other instance runs.
  remove_leftovers();
  // What the whole server shares for the run: the delivery of closed
  // documents (the outbox, the orders writer and the file encodings), the
  // exchange history (today's figures and each device's last exchange go
  // on from its files), and the synchronisations' shared inputs.
  History history(history_path());
  Delivery delivery(FSPath().root(), *SETTINGS, ORDERS_OUT_PATH);
  // Documents delivered after they waited in the outbox go into the history.
  delivery.trail_to([&history](const json& record) { history.note_delivery(record); });
  SyncInputs sync_inputs;
  SharedState shared{delivery, history, sync_inputs, wakeups};
  (*STATE)["ran_ts"] = state_time_text();
  save_state();
  // The start-up wake-up pass of the known handhelds, each attempt on its
  // own thread with its own copies.
  wake_handhelds(wakeups, *SETTINGS);

  // The orders writer loop, on its own thread; closed documents an
  // earlier run could not deliver go to the accounting side first. What a
  // writer gives up on is tried again on the loop while the server runs.
  WsServer server(shared);
  delivery.keep_moving(retry_every,
                       [&server, &delivery] { server.post([&delivery] { delivery.retry_outbox(*SETTINGS); }); });
  delivery.files().start_writer_thread();
  delivery.redeliver_outbox(*SETTINGS);
  server.every(retry_every, [&delivery] { delivery.retry_outbox(*SETTINGS); });

  // Signals, the listener, the event loop.
  int stop_signal = 0;
  server.on_signal([&](int signal) { graceful_death(server, signal, stop_signal); });
  server.listen(listen_options(conn, workers, std::move(access), std::move(tls)));
  log("Listening on " + listen_address_text(conn.address, server.port()));
  server.run();
  wakeups.stop();
  finish_shutdown(delivery);
  return stop_signal;
}

// The allocator the executable was linked with, for --version: mimalloc
// numbers its versions 209 for 2.0.9.
std::string allocator_text() {
#ifdef HS_ALLOCATOR_MIMALLOC
  const int version = mi_version();
  return "mimalloc " + std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) + "." +
         std::to_string(version % 10);
#else
  return "";
#endif
}

}  // namespace
}  // namespace hs

int main(int argc, char** argv) {
  // --help, --version and --check-config answer without starting anything.
  if (const std::optional<int> answered =
          hs::answer_command_line(hs::read_command_line(argc, argv), hs::allocator_text(), std::cout, std::cerr))
    return *answered;
  try {
    const int status = hs::start();
    hs::stop_console_writer();
    return status;
  } catch (const std::exception& e) {
    // What waits for the console goes before the failure's lines.
    hs::stop_console_writer();
    std::cerr << "Start-up failed: " << hs::printable(e.what()) << std::endl;
    if (auto* logger = hs::current_logger()) {
      hs::log_as(hs::LogKind::error, "Start-up failed:", std::string(e.what()));
      logger->flush();
    }
    std::fflush(nullptr);
    return 1;
  }
}
