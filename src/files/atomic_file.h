// Whole-file replacement that never leaves a file empty or half written:
// the bytes go to a temporary file beside the target, are flushed to disk
// and renamed over it. A reader sees the old content or the new, nothing
// between. Any thread; two threads must not replace the same path at once.
#pragma once

#include <filesystem>
#include <string_view>

namespace hs {

// Replaces (or creates) the file at `path` with `bytes`. On failure the file
// is as it was and the temporary file is gone; throws std::system_error
// naming the path.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hs
