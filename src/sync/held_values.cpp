#include "sync/held_values.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace hs::held {

Affinity affinity_of(std::string declared) {
  for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* part) { return declared.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::text;
  if (has("BLOB") || declared.empty()) return Affinity::blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::real;
  return Affinity::numeric;
}

const char* Arena::keep(const void* data, std::size_t n) {
  if (n == 0) return "";
  if (n > BLOCK / 4) {
    big_.push_back(std::make_unique_for_overwrite<char[]>(n));
    std::memcpy(big_.back().get(), data, n);
    return big_.back().get();
  }
  if (blocks_.empty() || used_ + n > BLOCK) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, data, n);
  used_ += n;
  return at;
}

namespace {

// A text's size up to this goes in its tag; a longer one follows it.
constexpr unsigned SHORT_TEXT = 30;
constexpr unsigned LONG_TEXT = 31;

void put_size(std::string& out, std::uint64_t n) {
  do {
    unsigned char byte = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(n ? byte | 0x80 : byte));
  } while (n);
}

std::uint64_t take_size(const unsigned char*& p) {
  std::uint64_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char byte = *p++;
    n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return n;
  }
}

void put_tag(std::string& out, int type, unsigned high) {
  out.push_back(static_cast<char>(high << 3 | static_cast<unsigned>(type)));
}

// The low `n` bytes of `u` (n from 0 to 8), sign-extended.
std::int64_t sign_extended(std::uint64_t u, unsigned n) {
  if (n == 0) return 0;
  if (n == 8) return static_cast<std::int64_t>(u);
  const unsigned shift = 64 - 8 * n;
  return static_cast<std::int64_t>(u << shift) >> shift;
}

// The fewest little-endian bytes whose sign extension gives `v`.
void put_integer(std::string& out, std::int64_t v) {
  unsigned n = 0;
  while (n < 8 && sign_extended(static_cast<std::uint64_t>(v), n) != v) ++n;
  put_tag(out, SQLITE_INTEGER, n);
  for (unsigned k = 0; k < n; ++k) out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * k)));
}

std::int64_t take_integer(const unsigned char*& p, unsigned n) {
  std::uint64_t u = 0;
  for (unsigned k = 0; k < n; ++k) u |= static_cast<std::uint64_t>(p[k]) << (8 * k);
  p += n;
  return sign_extended(u, n);
}

void put_bytes(std::string& out, int type, const void* data, int size) {
  if (size > HELD_BYTES_MAX) throw DatabaseError("a value of " + std::to_string(size) + " bytes");
  const auto n = static_cast<unsigned>(size);
  put_tag(out, type, n <= SHORT_TEXT ? n : LONG_TEXT);
  if (n > SHORT_TEXT) put_size(out, n);
  if (n > 0) out.append(static_cast<const char*>(data), n);
}

// Decodes the value at `p` and moves past it.
Held take_cell(const unsigned char*& p) {
  Held v;
  const unsigned tag = *p++;
  v.type = tag & 7;
  const unsigned high = tag >> 3;
  switch (v.type) {
    case SQLITE_INTEGER: v.set(take_integer(p, high)); break;
    case SQLITE_FLOAT: {
      double d;
      std::memcpy(&d, p, sizeof d);
      p += sizeof d;
      v.set(d);
      break;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const std::uint64_t n = high <= SHORT_TEXT ? high : take_size(p);
      v.size = static_cast<std::uint32_t>(n);
      v.set(reinterpret_cast<const char*>(p));
      p += n;
      break;
    }
    default: break;
  }
  return v;
}

}  // namespace

const char* held_row(sqlite3_stmt* stmt, int first, int last, Arena& arena, std::string& scratch) {
  scratch.clear();
  for (int i = first; i < last; ++i) {
    const int type = sqlite3_column_type(stmt, i);
    switch (type) {
      case SQLITE_INTEGER: put_integer(scratch, sqlite3_column_int64(stmt, i)); break;
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(stmt, i);
        put_tag(scratch, SQLITE_FLOAT, 0);
        scratch.append(reinterpret_cast<const char*>(&d), sizeof d);
        break;
      }
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        put_bytes(scratch, SQLITE_TEXT, text, sqlite3_column_bytes(stmt, i));
        break;
      }
      case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(stmt, i);
        put_bytes(scratch, SQLITE_BLOB, blob, sqlite3_column_bytes(stmt, i));
        break;
      }
      default: put_tag(scratch, SQLITE_NULL, 0); break;
    }
  }
  return arena.keep(scratch.data(), scratch.size());
}

Held held_cell(const char* row, std::size_t slot) {
  const auto* p = reinterpret_cast<const unsigned char*>(row);
  for (std::size_t k = 0; k < slot; ++k) take_cell(p);
  return take_cell(p);
}

void held_cells(const char* row, std::size_t count, Held* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(row);
  for (std::size_t k = 0; k < count; ++k) out[k] = take_cell(p);
}

json held_json(const Held& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return v.integer();
    case SQLITE_FLOAT: return v.real();
    case SQLITE_NULL: return nullptr;
    default: return std::string(v.view());
  }
}

int bind_held(sqlite3_stmt* stmt, int i, const Held& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return sqlite3_bind_int64(stmt, i, v.integer());
    case SQLITE_FLOAT: return sqlite3_bind_double(stmt, i, v.real());
    case SQLITE_TEXT: return sqlite3_bind_text64(stmt, i, v.bytes(), v.size, SQLITE_STATIC, SQLITE_UTF8);
    case SQLITE_BLOB: return sqlite3_bind_blob64(stmt, i, v.bytes(), v.size, SQLITE_STATIC);
    default: return sqlite3_bind_null(stmt, i);
  }
}

bool same_held(const Held& a, const Held& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case SQLITE_INTEGER: return a.integer() == b.integer();
    case SQLITE_FLOAT: return a.real() == b.real();
    case SQLITE_NULL: return true;
    default: return a.view() == b.view();
  }
}

namespace {

bool holds_integer(std::int64_t i, const Held& h, Affinity a) {
  switch (a) {
    case Affinity::real: return h.type == SQLITE_FLOAT && h.real() == static_cast<double>(i);
    case Affinity::text: return h.type == SQLITE_TEXT && h.view() == std::to_string(i);
    default: return h.type == SQLITE_INTEGER && h.integer() == i;
  }
}

}  // namespace

bool holds(const json& v, const Held& h, Affinity a) {
  switch (v.type()) {
    case json::value_t::null: return h.type == SQLITE_NULL;
    case json::value_t::boolean: return holds_integer(v.get<bool>() ? 1 : 0, h, a);
    case json::value_t::number_integer: return holds_integer(v.get<std::int64_t>(), h, a);
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(INT64_MAX) && holds_integer(static_cast<std::int64_t>(u), h, a);
    }
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d) || a == Affinity::text) return false;
      if (a == Affinity::integer || a == Affinity::numeric) {
        if (d == std::trunc(d)) {
          if (std::fabs(d) >= 9.0e15) return false;
          return h.type == SQLITE_INTEGER && h.integer() == static_cast<std::int64_t>(d);
        }
      }
      return h.type == SQLITE_FLOAT && h.real() == d && std::signbit(h.real()) == std::signbit(d);
    }
    case json::value_t::string:
      if (a != Affinity::text && a != Affinity::blob) return false;
      return h.type == SQLITE_TEXT && h.view() == v.get_ref<const std::string&>();
    default:
      if (a != Affinity::text && a != Affinity::blob) return false;
      return h.type == SQLITE_TEXT && h.view() == message_text(v);
  }
}

bool holds(const RowValue& v, const Held& h, Affinity a) {
  switch (v.kind) {
    case RowValue::Kind::null: return h.type == SQLITE_NULL;
    case RowValue::Kind::integer: return holds_integer(v.integer, h, a);
    case RowValue::Kind::text:
      if (a != Affinity::text && a != Affinity::blob) return false;
      return h.type == SQLITE_TEXT && h.view() == v.text;
    default: return holds(*v.record, h, a);
  }
}

std::optional<std::int64_t> json_id(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace hs::held
