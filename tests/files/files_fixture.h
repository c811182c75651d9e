// A temporary data folder with SETTINGS pointing at it and a logger writing
// into it, so tests can look at the files and the log lines a user sees.
#pragma once

#include "core/settings.h"
#include "core/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hs::test {

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace(dir.path());
    use_settings(json::object());
  }
  void TearDown() override { log_.reset(); }

  // Replaces SETTINGS with `settings`, the data folder set to data().
  void use_settings(json settings) {
    settings["server"]["sync-format"]["folder"] = data().string();
    SETTINGS.replace(std::move(settings));
  }
  json& sync_format() { return (*SETTINGS)["server"]["sync-format"]; }

  std::filesystem::path data() const { return dir.path() / "goods"; }
  std::string log_text() const { return log_->text(); }
  bool logged(const std::string& line) const { return log_->has(line); }

  TempDir dir;
  std::optional<CapturedLog> log_;
};

// windows-1251 bytes of a few Cyrillic letters.
inline const std::string CP1251_PRIVET = "\xCF\xF0\xE8\xE2\xE5\xF2";  // Привет
inline const std::string UTF8_PRIVET = "Привет";

}  // namespace hs::test
