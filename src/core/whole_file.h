// Whole files as bytes: read in one go, and replaced without ever being left
// empty or half written (the bytes go to a temporary file "{path}.tmp"
// beside the target, are flushed to disk and renamed over it, and the
// rename is flushed too, so a reader sees the old content or the new,
// nothing between, even after a power loss). Also the one text form of a
// system error, "[Errno N] {description}". Any thread; two threads must not
// replace the same path at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace hs {

// "[Errno {number}] {description}": the form every system error takes in
// messages and log lines.
std::string error_number_text(int number, std::string_view description);
// The same with the system's description of `err` (strerror).
std::string errno_text(int err);
// The same naming a file: "[Errno 2] No such file or directory: '{path}'".
std::string errno_text(int err, const std::filesystem::path& path);

// A file that cannot be read or written; what() is errno_text(err, path).
struct FileError : std::system_error {
  // `temporary`: the failure was making the temporary file of a
  // replacement, before the target was touched at all.
  FileError(int err, const std::filesystem::path& path, bool temporary = false);
  const char* what() const noexcept override { return text_.c_str(); }
  bool temporary() const { return temporary_; }

 private:
  std::string text_;
  bool temporary_;
};

// The whole file. Throws FileError (code ENOENT for a missing file, EISDIR
// for a folder).
std::string read_whole_file(const std::filesystem::path& path);

// A file's bytes in storage that was never filled before the read: for a
// large file read once, where a string's zero-filling of every page before
// read() overwrote it cost about as much as the read itself.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
// The whole file, thrown as read_whole_file throws; a large one is read by
// a few short-lived threads, a part each.
FileBytes read_file_bytes(const std::filesystem::path& path);

// Size rotation's shift, shared by the log and the exchange history:
// {path}.{backups} is deleted, each {path}.{n} becomes {path}.{n+1}, and
// the file itself becomes {path}.1. Best effort: a rename that fails is
// skipped.
void rotate_backups(const std::filesystem::path& path, int backups);

// Flushes a folder's entries to disk, so that a rename into or out of it
// survives a power loss. Best effort: a folder that cannot be opened is
// left as it is.
void flush_folder(const std::filesystem::path& dir);

// Replaces (or creates) the file at `path` with `bytes`, keeping the
// permissions an existing file was given. On failure the file is as it was
// and the temporary file is gone; throws FileError. `flush` false leaves
// out the flushes to disk: the file is then whole after a crash of the
// process, not necessarily after a power loss (for notes that cost nothing
// when lost then, written where a flush would hold up others).
void replace_file(const std::filesystem::path& path, std::string_view bytes, bool flush = true);

}  // namespace hs
