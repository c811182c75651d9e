#include "core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hs {

std::string error_number_text(int number, std::string_view description) {
  return "[Errno " + std::to_string(number) + "] " + std::string(description);
}

std::string errno_text(int err) { return error_number_text(err, std::strerror(err)); }

std::string errno_text(int err, const std::filesystem::path& path) {
  return errno_text(err) + ": '" + path.string() + "'";
}

FileError::FileError(int err, const std::filesystem::path& path, bool temporary)
    : std::system_error(err, std::generic_category()), text_(errno_text(err, path)), temporary_(temporary) {}

namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& path) { throw FileError(err, path); }

// A file at least this large is read by read_file_bytes in parts side by
// side, each part at least the second size: most of one read's time went
// to faulting in the storage's fresh pages, which threads fault in at once.
constexpr std::size_t PARALLEL_READ_BYTES = 4 << 20;
constexpr std::size_t READ_PART_BYTES_MIN = 1 << 20;

// Fills data[0, size) from the file with `parts` preads side by side. False
// when one of them failed (`err` then its errno) or met the end of the file
// first (a file that shrank; `err` then 0).
bool read_in_parts(int fd, char* data, std::size_t size, std::size_t parts, int& err) {
  std::vector<int> errors(parts, 0);  // -1 for an early end
  run_in_parts(parts, [&](std::size_t p) {
    std::size_t at = size / parts * p;
    const std::size_t end = p + 1 == parts ? size : size / parts * (p + 1);
    while (at < end) {
      ssize_t n = ::pread(fd, data + at, end - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        errors[p] = n < 0 ? errno : -1;
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  });
  for (int e : errors) {
    if (e == 0) continue;
    err = e > 0 ? e : 0;
    return false;
  }
  return true;
}

// The file's bytes into storage that `grow(size)` gives (and enlarges,
// keeping what it holds); returns how many were read. `in_parts`: a large
// file is read by read_in_parts, then on as any other.
template <class Grow>
std::size_t read_into(const std::filesystem::path& path, Grow grow, bool in_parts = false) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(EISDIR, path);
  }
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // Sized from the file and read in one call: a database copy is 100 MB.
  // Files that grow or report no size (pipes, /proc) are read on until
  // their end.
  std::size_t capacity = size + 1;
  char* data = grow(capacity);
  std::size_t used = 0;
  if (in_parts && size >= PARALLEL_READ_BYTES) {
    int err = 0;
    if (read_in_parts(fd, data, size, std::min(parallel_parts_max(), size / READ_PART_BYTES_MIN), err)) {
      // On from the end the size gave; a file whose offset cannot be set
      // is read again from its start.
      if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size)) used = size;
    } else if (err != 0) {
      ::close(fd);
      fail(err, path);
    }
  }
  for (;;) {
    if (used == capacity) data = grow(capacity = capacity * 2 + 4096);
    ssize_t n = ::read(fd, data + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return used;
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  std::string bytes;
  bytes.resize(read_into(path, [&](std::size_t size) {
    bytes.resize(size);
    return bytes.data();
  }));
  return bytes;
}

FileBytes read_file_bytes(const std::filesystem::path& path) {
  FileBytes bytes;
  std::size_t capacity = 0;
  bytes.size = read_into(path, [&](std::size_t size) {
    auto larger = std::make_unique_for_overwrite<char[]>(size);
    if (bytes.data) std::memcpy(larger.get(), bytes.data.get(), capacity);
    bytes.data = std::move(larger);
    capacity = size;
    return bytes.data.get();
  }, true);
  return bytes;
}

void replace_file(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(errno, path, true);
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    fail(err, path);
  };
  // The accounting side may have given the file its own permissions; keep them.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) abandon(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) abandon(errno);
  // Make the rename itself survive a power loss.
  if (flush) flush_folder(path.parent_path());
}

void flush_folder(const std::filesystem::path& dir) {
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

void rotate_backups(const std::filesystem::path& path, int backups) {
  auto numbered = [&](int n) { return std::filesystem::path(path.string() + "." + std::to_string(n)); };
  std::error_code ec;
  std::filesystem::remove(numbered(backups), ec);
  for (int n = backups - 1; n >= 1; --n)
    if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
  std::filesystem::rename(path, numbered(1), ec);
}

}  // namespace hs
