// A cap on the size of the files the process writes, for as long as the
// object lives: a write past it fails as on a full disk (SIGXFSZ is
// ignored). The limit before comes back when it goes, a failed assertion
// on the way included.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace hs::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) throw std::runtime_error("getrlimit failed");
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = before_;
    capped.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
};

}  // namespace hs::test
