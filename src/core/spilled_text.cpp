#include "core/spilled_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace hs {

namespace {

// Reads and writes go in parts of this size: a buffer that small is all
// a print holds in memory.
constexpr std::size_t PART = std::size_t(1) << 20;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes at `at`; fewer only at the file's end or on a
// failure.
std::size_t read_at(int fd, char* out, std::size_t size, std::size_t at) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

SpilledText::Writer::Writer(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}

SpilledText::Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpilledText::Writer::add(std::string_view piece, std::string& written) {
  if (fd_ < 0) return false;
  // A piece written in part is read back whole or not at all: the size
  // moves only past what went in entirely.
  if (write_all(fd_, piece.data(), piece.size())) {
    size_ += piece.size();
    return true;
  }
  written = read_back(fd_, size_);
  ::close(std::exchange(fd_, -1));
  return false;
}

std::shared_ptr<const SpilledText> SpilledText::Writer::finish() {
  if (fd_ < 0) return nullptr;
  return std::shared_ptr<const SpilledText>(new SpilledText(std::exchange(fd_, -1), size_));
}

std::shared_ptr<const SpilledText> SpilledText::make(const std::vector<std::string>& pieces,
                                                     const std::filesystem::path& folder) {
  Writer writer(folder);
  std::string unused;
  for (const std::string& piece : pieces)
    if (!writer.add(piece, unused)) return nullptr;
  return writer.finish();
}

SpilledText::~SpilledText() { ::close(fd_); }

bool SpilledText::write_to(int out) const {
  std::unique_ptr<char[]> buffer(new char[std::min(PART, std::max<std::size_t>(size_, 1))]);
  for (std::size_t at = 0; at < size_;) {
    const std::size_t want = std::min(PART, size_ - at);
    if (read_at(fd_, buffer.get(), want, at) != want || !write_all(out, buffer.get(), want)) return false;
    at += want;
  }
  return true;
}

std::string SpilledText::text() const { return read_back(fd_, size_); }

std::string SpilledText::read_back(int fd, std::size_t size) {
  std::string out(size, '\0');
  out.resize(read_at(fd, out.data(), size, 0));
  return out;
}

}  // namespace hs
