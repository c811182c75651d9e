// The pulled copy of a device's database, written into the data folder
// from the base64 text of the device's readFile reply. Any thread (the
// exchange runs it on the worker pool).
#pragma once

#include <filesystem>
#include <string_view>

namespace hs {

// Decodes `base64` into the file at `path`, replacing it. A large plain
// text is decoded straight into the file's pages on several threads;
// anything else through a buffer. Throws with the system's reason (a full
// disk, a read-only folder), having removed what it left.
void write_local_copy(const std::filesystem::path& path, std::string_view base64);

}  // namespace hs
