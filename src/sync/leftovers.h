// What a run that ended in the middle of its work leaves behind: the
// temporary files of the server's atomic writes and the local database
// copies of sessions that no longer exist (their documents are in the
// outbox or still on the device). Only the exact names the server makes,
// in the folders it makes them, are touched. Start-up only, main thread,
// after the instance check: a start refused beside a running instance must
// not take that instance's files.
#pragma once

#include <filesystem>
#include <string_view>

namespace hs {

// "{session id}.db": a random version-4 UUID in its text form, lower case.
bool is_session_copy_name(std::string_view file_name);

// Removes the leftovers and logs each one ("Removed leftover file {path}"):
// settings.json.tmp and state.json.tmp beside the program, the orders
// file's "{name}.tmp", "*.json.tmp" in the outbox and in the per-type
// "out" folders of the data folder, and "{session id}.db" in the data
// folder. Files that cannot be removed are logged and left.
void remove_leftovers();

}  // namespace hs
