#include "sync/held_values.h"

#include <cctype>
#include <cmath>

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
    big_.push_back(std::make_unique<char[]>(n));
    std::memcpy(big_.back().get(), data, n);
    return big_.back().get();
  }
  if (blocks_.empty() || used_ + n > BLOCK) {
    blocks_.push_back(std::make_unique<char[]>(BLOCK));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, data, n);
  used_ += n;
  return at;
}

Held held_column(sqlite3_stmt* stmt, int i, Arena& arena) {
  Held v;
  v.type = static_cast<std::uint32_t>(sqlite3_column_type(stmt, i));
  auto keep = [&](const void* data) {
    const int n = sqlite3_column_bytes(stmt, i);
    if (n > HELD_BYTES_MAX) throw DatabaseError("a value of " + std::to_string(n) + " bytes");
    v.size = static_cast<std::uint32_t>(n);
    v.set(arena.keep(data, v.size));
  };
  switch (v.type) {
    case SQLITE_INTEGER: v.set(sqlite3_column_int64(stmt, i)); break;
    case SQLITE_FLOAT: v.set(sqlite3_column_double(stmt, i)); break;
    case SQLITE_TEXT: keep(sqlite3_column_text(stmt, i)); break;
    case SQLITE_BLOB: keep(sqlite3_column_blob(stmt, i)); break;
    default: break;
  }
  return v;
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
