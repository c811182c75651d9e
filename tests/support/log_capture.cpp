#include "support/log_capture.h"

#include "core/log.h"

#include <memory>

namespace hs::test {

CapturedLog::CapturedLog(const std::filesystem::path& dir, const std::string& file, const std::string& folder)
    : path_(dir / folder / file) {
  install_logger(std::make_unique<Logger>(file, "DEBUG", false, dir / folder));
}

CapturedLog::~CapturedLog() { install_logger(nullptr); }

std::string CapturedLog::text() const {
  if (Logger* logger = current_logger()) logger->flush();
  return read_file(path_);
}

}  // namespace hs::test
