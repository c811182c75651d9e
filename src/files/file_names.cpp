#include "files/file_names.h"

#include "core/config.h"

#include <cstdint>
#include <stdexcept>

namespace hs {
namespace {

// Decodes the code point at `i` of valid UTF-8 and moves `i` past it;
// a stray byte is taken as it is.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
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

char32_t to_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool refused_in_names(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::filesystem::path data_folder(const json& settings) {
  json folder = value_or(settings, "server.sync-format.folder", std::string(DATA_FOLDER_DEFAULT));
  if (!folder.is_string()) throw std::runtime_error("Setting server.sync-format.folder must be a text");
  return folder.get<std::string>();
}

std::string name_text(const json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return compact_text(*value);
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      while (i + 1 < text.size() && text[i + 1] == '.') ++i;
      out += '_';
    } else {
      out += refused_in_names(c) ? '_' : static_cast<char>(c);
    }
  }
  // A lone "." names the folder itself.
  if (out == ".") out = "_";
  return out.empty() ? std::string(UNTITLED_FILE_NAME) : out;
}

std::string type_folder_name(std::string_view type) {
  std::string cased;
  cased.reserve(type.size());
  std::size_t i = 0;
  bool first = true;
  while (i < type.size()) {
    char32_t cp = next_code_point(type, i);
    append_utf8(cased, first ? to_upper(cp) : to_lower(cp));
    first = false;
  }
  return safe_file_name(cased);
}

}  // namespace hs
