// An append of 100 documents to an orders file already holding 10,000: the
// event loop's share (read back, parse, rebuild, encode: QueueWriter::add)
// and the writer thread's (QueueWriter::work: atomic replace with fsync),
// then the next append of 100, onto the text the writer itself wrote,
// with peak memory, beside two floors measured in the same run: reading the
// same file's bytes and replacing it with them unchanged (the I/O), and
// parsing the decoded text and rebuilding its pretty form (the JSON work
// any whole-file rewrite has to do).
#include "core/json_text.h"
#include "core/log.h"
#include "files/encoding.h"
#include "files/queue_writer.h"
#include "core/whole_file.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using hs::json;
using Clock = std::chrono::steady_clock;

constexpr int FILE_DOCUMENTS = 10000;
constexpr int APPEND_DOCUMENTS = 100;
constexpr int LINES_PER_DOCUMENT = 10;
constexpr int RUNS = 5;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count() * 1e3; }

// Peak resident memory since the last reset, in MB (Linux /proc).
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kb;
      break;
    }
  }
  return kb / 1024.0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

json documents(int count, int first, std::mt19937& rng) {
  static const char* users[] = {"Иванов И.И.", "Петров П.П.", "Smith J."};
  json list = json::array();
  for (int d = 0; d < count; ++d) {
    json lines = json::array();
    for (int l = 0; l < LINES_PER_DOCUMENT; ++l) {
      json line = {{"barcode", "0460000" + std::to_string(1000000 + rng() % 8999999)},
                   {"quantity", rng() % 4 ? json(static_cast<int>(rng() % 50 + 1)) : json((rng() % 100) / 4.0)},
                   {"user", users[rng() % 3]}};
      if (l % 3 == 0) line["cell"] = "A-" + std::to_string(rng() % 99) + "-" + std::to_string(rng() % 9);
      lines.push_back(std::move(line));
    }
    list.push_back({{"title", std::to_string(first + d)}, {"type", "podbor"}, {"list", std::move(lines)}});
  }
  return list;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "hs-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  hs::install_logger(std::make_unique<hs::Logger>("bench.log", "INFO", false, dir / "log"));
  fs::path orders = dir / "orders_out.json";
  std::mt19937 rng(4);
  {
    hs::QueueWriter setup(orders, "windows-1251");
    setup.add(documents(FILE_DOCUMENTS, 1, rng));
    setup.work(std::chrono::milliseconds(0));
  }
  std::printf("orders file append: %d documents of %d lines onto %d, windows-1251\n", APPEND_DOCUMENTS,
              LINES_PER_DOCUMENT, FILE_DOCUMENTS);
  double best_add = 1e9, best_next = 1e9, best_work = 1e9, best_floor = 1e9, best_json = 1e9, peak = 0, before = 0;
  std::uintmax_t size = 0;
  for (int run = 0; run < RUNS; ++run) {
    // Each run appends to a file of 10,000 documents again.
    fs::path copy = dir / "copy.json";
    fs::copy_file(orders, copy, fs::copy_options::overwrite_existing);
    size = fs::file_size(copy);

    auto f0 = Clock::now();
    hs::replace_file(copy, hs::read_whole_file(copy));
    best_floor = std::min(best_floor, ms(f0, Clock::now()));

    std::string text = hs::Encoding::named("windows-1251").decode(hs::read_whole_file(copy));
    auto j0 = Clock::now();
    json parsed = hs::parse_json(text);
    std::string rebuilt = hs::pretty_text(parsed);
    best_json = std::min(best_json, ms(j0, Clock::now()));  // the release of `parsed` left out, as add() leaves it
    parsed = json();

    json batch = documents(APPEND_DOCUMENTS, FILE_DOCUMENTS + 1, rng);
    hs::QueueWriter writer(copy, "windows-1251");
    reset_peak_rss();
    before = peak_rss_mb();
    auto t0 = Clock::now();
    writer.add(batch);
    auto t1 = Clock::now();
    bool written = writer.work(std::chrono::milliseconds(0));
    auto t2 = Clock::now();
    peak = std::max(peak, peak_rss_mb() - before);
    if (!written || writer.pending()) {
      std::fprintf(stderr, "the append was not written\n");
      return 1;
    }
    best_add = std::min(best_add, ms(t0, t1));
    best_work = std::min(best_work, ms(t1, t2));

    // The next append finds the file as this writer left it.
    json next = documents(APPEND_DOCUMENTS, FILE_DOCUMENTS + APPEND_DOCUMENTS + 1, rng);
    auto n0 = Clock::now();
    writer.add(next);
    best_next = std::min(best_next, ms(n0, Clock::now()));
    if (!writer.work(std::chrono::milliseconds(0))) {
      std::fprintf(stderr, "the next append was not written\n");
      return 1;
    }
  }
  std::printf("  file %.1f MB\n", size / 1e6);
  std::printf("  I/O floor (read the bytes, replace the file with them): %7.1f ms\n", best_floor);
  std::printf("  JSON floor (parse the decoded text, rebuild its pretty form): %7.1f ms\n", best_json);
  std::printf("  add  (event loop: read back, decode, parse, rebuild, encode): %7.1f ms  %.2fx the I/O floor, %.2fx the JSON floor\n",
              best_add, best_add / best_floor, best_add / best_json);
  std::printf("  next add (onto the text this writer wrote: read back, compare, add the documents' text): %7.1f ms  %.2fx the I/O floor\n",
              best_next, best_next / best_floor);
  std::printf("  work (writer thread: atomic replace, then the queued copy released): %7.1f ms  %.2fx the I/O floor\n",
              best_work, best_work / best_floor);
  std::printf("  total %7.1f ms  %.2fx the I/O floor\n", best_add + best_work, (best_add + best_work) / best_floor);
  std::printf("  peak memory over the resident %.1f MB before the append: %.1f MB (%.1fx the file)\n", before, peak,
              peak / (size / 1048576.0));
  hs::install_logger(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
