// Import of a 500,000-line goods text file through a three-field template,
// beside `grep -c -P` of the same pattern over the same file (the floor),
// in windows-1251 (the default) and in utf-8. Prints the best of several
// runs and the ratio to the floor.
#include "core/log.h"
#include "files/encoding.h"
#include "files/text_import.h"
#include "support/handheld_gen.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using hs::json;

constexpr std::size_t LINES = 500000;
constexpr int RUNS = 5;
const std::string PATTERN = "^(\\d+);([^;]*);([^;]*)";
const std::string FIELDS = "barcode, title, additional[unit]";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The goods text file: barcode;title;unit from the generator's goods records.
std::string goods_lines(const nlohmann::ordered_json& goods) {
  std::string text;
  std::size_t n = 0;
  for (const auto& g : goods) {
    if (n == LINES) break;
    const auto& extra = g["additional"];
    std::string unit = extra.contains("unit") ? extra["unit"].get<std::string>() : extra.value("kind", "");
    text += g["barcode"].get<std::string>() + ";" + g["title"].get<std::string>() + ";" + unit + "\n";
    ++n;
  }
  if (n != LINES) throw std::runtime_error("the generator gave too few goods");
  return text;
}

double best_grep(const fs::path& file, const char* locale, long& count) {
  double best = 1e9;
  std::string command = std::string("LC_ALL=") + locale + " grep -c -P " + shell_quote(PATTERN) + " " +
                        shell_quote(file.string());
  for (int i = 0; i < RUNS; ++i) {
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%ld", &count) != 1) throw std::runtime_error("grep failed");
    pclose(pipe);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

double best_import(const fs::path& file, const json& settings, const std::string& encoding, std::size_t& count) {
  double best = 1e9;
  for (int i = 0; i < RUNS; ++i) {
    auto start = std::chrono::steady_clock::now();
    json records = hs::load_txt_binary(file, "goods", settings, encoding);
    best = std::min(best, seconds_since(start));
    count = records.size();
  }
  return best;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "hs-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  hs::install_logger(std::make_unique<hs::Logger>("bench.log", "INFO", false, dir / "log"));
  int status = 0;
  try {
    hs::test::GenOptions generated;
    generated.goods = 1000;
    generated.in_goods = static_cast<int>(LINES);
    std::string text = goods_lines(hs::test::make_exchange_data(generated).goods);
    json settings = {{"server", {{"templates", {{"in", {{"goods", json::array({PATTERN, FIELDS})}}}}}}}};

    std::printf("goods text import: %zu lines, template %s -> %s\n", LINES, PATTERN.c_str(), FIELDS.c_str());
    const struct {
      const char* encoding;
      const char* grep_locale;
    } variants[] = {{"windows-1251", "C"}, {"utf-8", "C.UTF-8"}};
    for (const auto& v : variants) {
      fs::path file = dir / (std::string("goods-") + v.encoding + ".txt");
      std::ofstream(file, std::ios::binary) << hs::Encoding::named(v.encoding).encode(text);
      long grep_count = 0;
      std::size_t records = 0;
      double floor = best_grep(file, v.grep_locale, grep_count);
      double import = best_import(file, settings, v.encoding, records);
      std::printf("  %-12s %6.1f MB  grep -c -P (LC_ALL=%s): %7.1f ms, %ld lines   import: %7.1f ms, %zu records"
                  "   ratio %.2fx\n",
                  v.encoding, fs::file_size(file) / 1e6, v.grep_locale, floor * 1e3, grep_count, import * 1e3,
                  records, import / floor);
      if (static_cast<std::size_t>(grep_count) != records) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    status = 1;
  }
  hs::install_logger(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
