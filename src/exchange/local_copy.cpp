#include "exchange/local_copy.h"

#include "core/base64.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace hs {
namespace {

namespace fs = std::filesystem;

// The operator needs the reason (a full disk, a read-only folder) in the
// log line. A copy cut short is removed: it would only hold the space a
// retry needs, and no exchange ever reads it.
[[noreturn]] void fail_local_copy(const fs::path& path, int err) {
  std::error_code ec;
  fs::remove(path, ec);
  throw std::runtime_error("Unable to write local db copy " + path.string() + ": " + std::strerror(err ? err : EIO));
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  auto fail = [&](int err) { fail_local_copy(path, err); };
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail(errno);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) fail(errno);
  out.close();
  if (!out) fail(errno);
}

// A pulled copy at least this large is decoded straight into the file.
constexpr std::size_t MAPPED_COPY_BYTES = 1 << 20;

// The pulled copy from its base64 text straight into the file's pages,
// decoded on several threads: a system that must find fresh memory for a
// large file's pages (a virtual machine's, often) then finds it on every
// thread at once, and no second buffer of the copy's size is made. The
// whole size is reserved on disk first, so a full disk fails the
// reservation with its reason instead of a page of the mapping. False when
// the text or the file system does not allow this way (the text is not
// plain base64, no reservation, no mapping): the caller writes the file
// from a decoded buffer instead, truncating what this left.
bool write_mapped(const fs::path& path, std::string_view base64, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_local_copy(path, errno);
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return false;
    fail_local_copy(path, err);
  }
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pages == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  bool plain = base64_decode_plain(base64, static_cast<char*>(pages));
  ::munmap(pages, size);
  if (::close(fd) != 0) fail_local_copy(path, errno);
  return plain;
}

}  // namespace

void write_local_copy(const fs::path& path, std::string_view base64) {
  std::optional<std::size_t> size = base64_plain_size(base64);
  const bool mapped = size && *size >= MAPPED_COPY_BYTES;
  if (mapped && write_mapped(path, base64, *size)) return;
  std::string bytes;
  try {
    bytes = base64_decode_lenient(base64);
  } catch (...) {
    // What the mapping left is no copy.
    std::error_code ec;
    if (mapped) fs::remove(path, ec);
    throw;
  }
  write_bytes(path, bytes);
}

}  // namespace hs
