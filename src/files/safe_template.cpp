#include "files/safe_template.h"

namespace hs {
namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Length of the name at the start of s, or 0.
std::size_t name_length(std::string_view s) {
  if (s.empty() || !name_start(s[0])) return 0;
  std::size_t n = 1;
  while (n < s.size() && name_char(s[n])) ++n;
  return n;
}

}  // namespace

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return number_text(value.get<double>());
  return compact_text(value);
}

SafeTemplate::SafeTemplate(std::string_view text) {
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) pieces_.push_back({std::move(literal), false});
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      literal += text[i++];
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    if (!rest.empty() && rest[0] == '$') {
      literal += '$';
      i += 2;
    } else if (std::size_t n = name_length(rest)) {
      flush_literal();
      pieces_.push_back({std::string(rest.substr(0, n)), true});
      i += 1 + n;
    } else if (!rest.empty() && rest[0] == '{' && (n = name_length(rest.substr(1))) && n + 1 < rest.size() &&
               rest[n + 1] == '}') {
      flush_literal();
      pieces_.push_back({std::string(rest.substr(1, n)), true});
      i += 3 + n;
    } else {
      // Not a placeholder: the "$" stays and what follows is read on.
      literal += '$';
      ++i;
    }
  }
  flush_literal();
}

std::string SafeTemplate::safe_substitute(const json& item) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!piece.placeholder) {
      out += piece.text;
    } else if (const json* value = member(item, piece.text)) {
      out += value_text(*value);
    }
  }
  return out;
}

}  // namespace hs
