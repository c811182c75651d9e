// SafeTemplate with any template text and any item. Input: template NUL
// item as JSON (anything that does not parse becomes a record with one
// member of that text). A template without "$" comes out as written, and
// substituting the same item twice gives the same line.
#include "files/safe_template.h"

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = hs::fuzz::split(data, size, '\0', 2);
  const std::string_view text = parts[0];
  hs::json item;
  if (parts.size() > 1) {
    try {
      item = hs::parse_json(parts[1]);
    } catch (const hs::JsonError&) {
      item = {{"name", std::string(parts[1])}};
    }
  }
  const hs::SafeTemplate line(text);
  const std::string first = line.safe_substitute(item);
  if (line.safe_substitute(item) != first) hs::fuzz::fail("the same item gave two lines");
  if (text.find('$') == std::string_view::npos && first != text) hs::fuzz::fail("a template without $ changed");
  (void)hs::value_text(item);
  return 0;
}
