// The one log capture: installs a logger writing every kind into
// {dir}/{folder}/{file}, without console echo, for the life of the object,
// and reads back what it wrote.
#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace hs::test {

class CapturedLog {
 public:
  explicit CapturedLog(const std::filesystem::path& dir, const std::string& file = "test.log",
                       const std::string& folder = "log");
  explicit CapturedLog(const TempDir& dir) : CapturedLog(dir.path()) {}
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const;
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::filesystem::path path_;
};

}  // namespace hs::test
