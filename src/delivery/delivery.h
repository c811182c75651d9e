// Closed documents on their way to the accounting side: handed to the
// exchange files (the orders file through its writer, one file per
// document, or the text files) or to a management client in an "upload"
// message, their outbox entries let go once they are there, and what a
// writer gave up on tried again while the server runs. A management client
// is reached through the Connection it came on; delivery never searches the
// registry (the caller names the client). Event-loop thread, except where
// said.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hs {

class Connection;  // core/users.h

// The modes whose documents go to files ("json", "txt"); in the others only
// a management client gets them.
bool delivers_to_files(std::string_view mode);

// One synchronisation's orders out, kept in the outbox as `entry` (empty
// when there was nothing to keep), in a file mode: written as `settings`
// say, the entry removed once everything is on disk there. Other modes are
// left alone. Returns the orders out as the files were written from them:
// in text mode with the texts the export templates fitted (length-fix),
// otherwise as given. The outbox keeps them as given, so that a retry
// fits them once, not twice. Throws on a writer's configuration fault (the
// entry stays). Any thread (the synchronisations call it on their workers):
// deliveries to the files run one at a time.
json deliver_to_files(const std::string& mode, json orders_out, const std::filesystem::path& entry,
                      const json& settings);

// The documents in one "upload" message to a management client; the outbox
// entry (when not empty) goes once the whole message has gone to the
// socket (its completion on the loop), so a crash or a dropped client
// before that leaves it for the next sync request. An entry that another
// client has or is being sent, or that is gone, is not sent twice: the
// message then carries an empty list.
void deliver_to_manager(const std::shared_ptr<Connection>& manager, json orders_out,
                        const std::filesystem::path& entry);

// Management client asking for a synchronisation: sends it every waiting
// entry of the modes it serves that no other client is being sent, one
// "upload" message each, and lets them go. Returns how many were sent.
std::size_t deliver_outbox_to(const std::shared_ptr<Connection>& manager);

// Hands the file-mode entries waiting in the outbox to the accounting side
// once more, as `settings` say (first letting go of those that an earlier
// run wrote into the orders file and then died before letting go): at start-up those an earlier run left,
// later those a writer gave up on. Entries whose documents a writer still
// holds are left to it. The orders file gets every waiting entry in one
// append. Failures are logged and the entries wait for the next pass.
void redeliver_outbox(const json& settings);
// The while-running pass: redeliver_outbox() when something was given up
// since the last pass (the event loop calls it every retry interval).
void retry_outbox(const json& settings);
// Start-up, before the writer thread runs: the interval the log promises
// for a retry, and how the writer thread asks for a retry pass on the loop
// at once after a successful write (`retry_soon` is called on the writer
// thread). Without it, retries come only from retry_outbox().
void keep_outbox_moving(std::chrono::seconds interval, std::function<void()> retry_soon);

}  // namespace hs
