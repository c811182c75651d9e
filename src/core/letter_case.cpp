#include "core/letter_case.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <stdexcept>

namespace hs {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide characters must hold Unicode code points");

// The case tables of glibc's C.UTF-8, opened once and used through the _l
// calls: the process locale stays "C" (where towupper changes only ASCII)
// and is never switched, so other threads see no change.
locale_t case_tables() {
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!tables) throw std::runtime_error("The C.UTF-8 locale is not installed: letter case cannot be changed");
  return tables;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `i`, with its code
// point; 0 when the bytes there are not one.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t least;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, least = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, least = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, least = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (!continuation(c)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `upper_first`: the first character goes to upper case, the rest to lower.
std::string recased(std::string_view text, bool upper_first) {
  locale_t tables = case_tables();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = sequence_at(text, i, cp);
    if (len == 0) {
      out += text[i++];
    } else {
      auto wide = static_cast<wint_t>(cp);
      append_utf8(out, static_cast<char32_t>(upper_first ? towupper_l(wide, tables) : towlower_l(wide, tables)));
      i += len;
    }
    upper_first = false;
  }
  return out;
}

}  // namespace

std::string capitalised(std::string_view text) { return recased(text, true); }

std::string lower_cased(std::string_view text) { return recased(text, false); }

}  // namespace hs
