// Parsing a record of many members against a list of as many items made of
// the same bytes: each item is its member's text with the closing quote of
// the name moved to the end ("k000001": 1 becomes "k000001: 1"), so the
// two texts have the same length and the same number of texts. Both go
// through the fast parser, then again with an integer past 64 bits at the
// end, which sends them to the second parser.
//
// The two are taken in turns, which of them first alternating, after a
// round that is not counted; before each parse the allocator hands back
// what the last one freed, so each starts from the same state, as a large
// message does in the server (same allocator). Prints the median and the
// best of each, and the ratio of the medians, which the goal is about.
//
//   build/bench/bench_json_members [members=200000] [rounds=15]
#include "core/json_text.h"

#ifdef HS_ALLOCATOR_MIMALLOC
#include <mimalloc.h>
#endif
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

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

void release_freed_memory() {
#ifdef HS_ALLOCATOR_MIMALLOC
  mi_collect(true);
#endif
  malloc_trim(0);
}

double parse_seconds(const std::string& text, std::size_t expect) {
  release_freed_memory();
  auto t0 = steady_clock::now();
  json value = parse_json(text);
  double s = duration<double>(steady_clock::now() - t0).count();
  if (value.size() != expect) {
    std::cerr << "parsed " << value.size() << " members, expected " << expect << "\n";
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 15;
  for (bool big : {false, true}) {
    const std::string record = member_texts(count, true, big), list = member_texts(count, false, big);
    std::vector<double> record_s, list_s;
    for (int r = -1; r < rounds; ++r) {
      double rs, ls;
      if (r % 2) {
        rs = parse_seconds(record, count + 1);
        ls = parse_seconds(list, count + 1);
      } else {
        ls = parse_seconds(list, count + 1);
        rs = parse_seconds(record, count + 1);
      }
      if (r < 0) continue;
      record_s.push_back(rs);
      list_s.push_back(ls);
    }
    const double rm = median(record_s), lm = median(list_s);
    std::printf(
        "%s, %zu members (%.1f MB; list %.1f MB): record %.1f ms (best %.1f), list %.1f ms (best %.1f), "
        "ratio %.2fx (goal <= 2x)\n",
        big ? "second parser (an integer past 64 bits)" : "fast parser", count, record.size() / 1e6, list.size() / 1e6,
        rm * 1e3, *std::min_element(record_s.begin(), record_s.end()) * 1e3, lm * 1e3,
        *std::min_element(list_s.begin(), list_s.end()) * 1e3, rm / lm);
  }
}
