// A long text kept in a file of its own instead of in memory: a goods line
// of tens of megabytes that every synchronisation prints stays out of the
// server's memory between prints, and is written out piece by piece as it
// is made. The file has no name (O_TMPFILE) in the folder it is made in,
// so nothing is left behind when the process ends, however it ends; its
// pages are the system's cache, given up under pressure. Read-only once
// made: any thread, several at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

class SpilledText {
 public:
  // The text written piece by piece. One thread at a time.
  class Writer {
   public:
    // No file when the folder takes none (a file system without O_TMPFILE,
    // a folder missing or not writable): !ok() from the start.
    explicit Writer(const std::filesystem::path& folder);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Appends `piece`. False when the file takes no more (a full disk): the
    // writer is then !ok(), and `written` is given back what the file held
    // before, for the caller to keep in memory with the rest.
    bool add(std::string_view piece, std::string& written);
    // The text written; null when !ok().
    std::shared_ptr<const SpilledText> finish();

   private:
    int fd_ = -1;
    std::size_t size_ = 0;
  };

  // The pieces one after another; null when the folder takes no file or
  // the file not the whole text.
  static std::shared_ptr<const SpilledText> make(const std::vector<std::string>& pieces,
                                                 const std::filesystem::path& folder);
  ~SpilledText();
  SpilledText(const SpilledText&) = delete;
  SpilledText& operator=(const SpilledText&) = delete;

  std::size_t size() const { return size_; }
  // Writes the whole text to `out` (a descriptor open for writing). False
  // when a read or a write fails; what was written stays written.
  bool write_to(int out) const;
  // The whole text, read back.
  std::string text() const;

 private:
  SpilledText(int fd, std::size_t size) : fd_(fd), size_(size) {}
  static std::string read_back(int fd, std::size_t size);
  int fd_;
  std::size_t size_;
};

}  // namespace hs
