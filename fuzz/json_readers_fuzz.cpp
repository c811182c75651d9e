// The JSON readers of the exchange files with any bytes: parse_json on the
// text itself, and load_json_binary on it as a file, as UTF-8 (byte-order
// mark allowed) and as windows-1251. Whatever parses reads back the same
// from each of the text forms the server writes.
#include "core/json_text.h"
#include "files/json_files.h"
#include "fuzz/fuzz_support.h"

#include <fstream>

namespace {

// The sorted forms change the order of members, so they are compared as
// plain (unordered) records.
nlohmann::json unordered(const hs::json& value) { return nlohmann::json::parse(value.dump()); }

void round_trip(const hs::json& value, const std::string& form, const std::string& text, bool sorted = false) {
  hs::json again;
  try {
    again = hs::parse_json(text);
  } catch (const hs::JsonError& e) {
    hs::fuzz::fail(form + " form does not parse: " + e.what() + " in " + text.substr(0, 200));
  }
  if (sorted ? unordered(again) != unordered(value) : again != value) hs::fuzz::fail(form + " form reads back different: " + text.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hs::fuzz::enter_scratch({{"server", {{"logging", {{"syslog", false}, {"level", "CRITICAL"}}}}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const hs::json value = hs::parse_json(text);
    round_trip(value, "message", hs::message_text(value));
    round_trip(value, "settings", hs::settings_text(value), true);
    round_trip(value, "compact", hs::compact_text(value));
    round_trip(value, "pretty", hs::pretty_text(value), true);
  } catch (const hs::JsonError&) {
  }

  const std::filesystem::path file = hs::fuzz::scratch() / "exchange.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Readers: never throw; {} when the file is no JSON.
  (void)hs::load_json_binary(file);
  (void)hs::load_json_binary(file, "windows-1251");
  return 0;
}
