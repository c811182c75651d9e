#include "server/request_target.h"

#include "core/config.h"

#include <algorithm>
#include <optional>

namespace hs {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The piece's name (what comes before its first '='), percent-decoded;
// none when an escape in the piece is broken.
std::optional<std::string> decoded_name(std::string_view piece) {
  std::optional<std::string> decoded = percent_decoded(piece);
  if (decoded) decoded->erase(std::min(decoded->find('='), decoded->size()));
  return decoded;
}

bool is_token_name(std::string_view name) {
  if (name.size() != API_TOKEN_PARAMETER.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != API_TOKEN_PARAMETER[i]) return false;
  }
  return true;
}

// A piece that is the token, or that cannot be told apart from it.
bool holds_token(std::string_view piece) {
  const std::optional<std::string> name = decoded_name(piece);
  return !name || is_token_name(*name);
}

// The query without its token pieces, each kept piece behind the separator
// it had; none when nothing of it is left or an escape is broken.
std::optional<std::string> cleaned_query(std::string_view query) {
  std::string out;
  bool dropped = false, kept = false;
  char separator = 0;  // before the piece at hand
  for (std::size_t start = 0;;) {
    const std::size_t end = query.find_first_of("&;", start);
    const std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    if (!decoded_name(piece)) return std::nullopt;
    if (holds_token(piece)) {
      dropped = true;
    } else {
      if (kept) out += separator;
      out += piece;
      kept = true;
    }
    if (end == std::string_view::npos) break;
    separator = query[end];
    start = end + 1;
  }
  if (dropped && !kept) return std::nullopt;
  return out;
}

// One path segment without its token parameters.
std::string cleaned_segment(std::string_view segment) {
  const std::size_t first = segment.find(';');
  if (first == std::string_view::npos) return std::string(segment);
  std::string out(segment.substr(0, first));
  bool kept = false, dropped = false;
  for (std::size_t start = first + 1;;) {
    const std::size_t end = segment.find(';', start);
    const std::string_view piece = segment.substr(start, end == std::string_view::npos ? end : end - start);
    if (holds_token(piece)) {
      dropped = true;
    } else {
      out += ';';
      out += piece;
      kept = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (dropped && !kept) out += ';';
  return out;
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string strip_token(std::string_view target) {
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out += cleaned_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (mark == std::string_view::npos) return out;
  const std::string_view query = target.substr(mark + 1);
  if (query.empty()) return out + '?';
  if (std::optional<std::string> kept = cleaned_query(query)) out += '?' + *kept;
  return out;
}

}  // namespace hs
