// The text import with any pattern, field list, encoding and file bytes.
// Input: one byte choosing the encoding, then pattern NUL field list NUL
// file bytes. A template of the right shape (two texts) never throws:
// everything else the import meets is a reader-style failure, reported and
// answered with the records read so far, each a record of texts.
#include "files/text_import.h"

#include "fuzz/fuzz_support.h"

#include <fstream>

namespace {

const char* const ENCODINGS[] = {"utf-8", "windows-1251", "cp866", "koi8-r", "utf-16", "no-such-encoding"};

bool texts_only(const hs::json& value) {
  if (value.is_string()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items())
    if (!texts_only(member)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hs::fuzz::enter_scratch({{"server", {{"logging", {{"syslog", false}, {"level", "CRITICAL"}}}}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* encoding = ENCODINGS[data[0] % std::size(ENCODINGS)];
  auto parts = hs::fuzz::split(data + 1, size - 1, '\0', 3);
  if (parts.size() < 3) return 0;
  const std::filesystem::path file = hs::fuzz::scratch() / "input.txt";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(parts[2].data(), static_cast<std::streamsize>(parts[2].size()));
  }
  hs::json settings = {{"server", {{"templates", {{"in", {{"goods", {std::string(parts[0]), std::string(parts[1])}}}}}}}}};
  hs::json records;
  try {
    records = hs::load_txt_binary(file, "goods", settings, encoding);
  } catch (const std::exception& e) {
    hs::fuzz::fail(std::string("import of a well-shaped template threw: ") + e.what());
  }
  if (!records.is_array()) hs::fuzz::fail("import gave something other than a list");
  for (const auto& record : records)
    if (!record.is_object() || !texts_only(record)) hs::fuzz::fail("import gave a record that is not of texts: " + record.dump());
  return 0;
}
