#include "core/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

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

// The file's bytes into storage that `grow(size)` gives (and enlarges,
// keeping what it holds); returns how many were read.
template <class Grow>
std::size_t read_into(const std::filesystem::path& path, Grow grow) {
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
  });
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
