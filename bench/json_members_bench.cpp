// Parsing a record of many members against a list of as many items made of
// the same bytes: each item is its member's text with the closing quote of
// the name moved to the end ("k000001": 1 becomes "k000001: 1"), so the
// two texts have the same length and the same number of texts. Both go
// through the fast parser, then again with an integer past 64 bits at the
// end, which sends them to the second parser. Prints the best of several
// runs of each, taken in turns, and the record's time against the list's.
//
//   build/bench/bench_json_members [members=200000] [runs=7]
#include "core/json_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

using namespace hs;
using namespace std::chrono;

namespace {

std::string member_texts(std::size_t count, bool record, bool big_integer) {
  std::string text = record ? "{" : "[";
  char buf[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, record ? "\"k%06zu\": 1, " : "\"k%06zu: 1\", ", i);
    text += buf;
  }
  // The last member or item carries the big integer, or a plain one.
  const char* last = big_integer ? "123456789012345678901234567890" : "1";
  text += record ? std::string("\"last\": ") + last + "}" : std::string(last) + "]";
  return text;
}

double parse_seconds(const std::string& text, std::size_t expect) {
  auto t0 = steady_clock::now();
  json value = parse_json(text);
  double s = duration<double>(steady_clock::now() - t0).count();
  if (value.size() != expect) {
    std::cerr << "parsed " << value.size() << " members, expected " << expect << "\n";
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 7;
  for (bool big : {false, true}) {
    const std::string record = member_texts(count, true, big), list = member_texts(count, false, big);
    // Taken in turns: the allocator's state after one run (how much of the
    // heap it keeps) changes the next one's time by as much as 2x.
    double record_s = 1e9, list_s = 1e9;
    for (int r = 0; r < runs; ++r) {
      record_s = std::min(record_s, parse_seconds(record, count + 1));
      list_s = std::min(list_s, parse_seconds(list, count + 1));
    }
    std::printf("%s, %zu members (%.1f MB; list %.1f MB): record %.1f ms, list %.1f ms, ratio %.2fx (goal <= 2x)\n",
                big ? "second parser (an integer past 64 bits)" : "fast parser", count, record.size() / 1e6,
                list.size() / 1e6, record_s * 1e3, list_s * 1e3, record_s / list_s);
  }
}
