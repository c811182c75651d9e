// Whole files as bytes: read in one go, and replaced without ever being left
// empty or half written (the bytes go to a temporary file beside the
// target, are flushed to disk and renamed over it, so a reader sees the old
// content or the new, nothing between). Any thread; two threads must not
// replace the same path at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hs {

// A file that cannot be read or written; what() reads
// "[Errno 2] No such file or directory: '{path}'".
struct FileError : std::system_error {
  FileError(int err, const std::filesystem::path& path);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The whole file. Throws FileError (code ENOENT for a missing file, EISDIR
// for a folder).
std::string read_file_bytes(const std::filesystem::path& path);

// Replaces (or creates) the file at `path` with `bytes`. On failure the file
// is as it was and the temporary file is gone; throws FileError.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hs
