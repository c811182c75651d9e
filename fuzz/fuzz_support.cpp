#include "fuzz/fuzz_support.h"

#include "core/settings.h"
#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace hs::fuzz {
namespace {

std::filesystem::path& scratch_path() {
  static std::filesystem::path path;
  return path;
}

void remove_scratch() {
  std::error_code ec;
  if (!scratch_path().empty()) std::filesystem::remove_all(scratch_path(), ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

const std::filesystem::path& enter_scratch(const json& settings) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hs-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot make a temporary folder");
  scratch_path() = pattern;
  std::atexit(remove_scratch);
  std::filesystem::current_path(scratch_path());
  write_text(scratch_path() / "settings.json", settings_text(settings));
  write_text(scratch_path() / "state.json", settings_text({{"inited", true}}));
  set_base_dir(scratch_path());
  startup_load();
  build_logger();
  return scratch_path();
}

const std::filesystem::path& scratch() { return scratch_path(); }

std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, char separator, std::size_t max_parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    std::size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.push_back(rest);
  return parts;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "PROPERTY BROKEN: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace hs::fuzz
