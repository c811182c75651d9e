#include "sync/held_catalogue.h"

#include "core/thread.h"
#include "sync/clean_up.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace hs {

namespace {

using Conn = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// SQLite's column affinities, from the declared type by its own rules.
enum class Affinity { integer, text, blob, real, numeric };

Affinity affinity_of(std::string declared) {
  for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* part) { return declared.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::text;
  if (has("BLOB") || declared.empty()) return Affinity::blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::real;
  return Affinity::numeric;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// What a fresh row gets in a column the server never writes, as far as a
// held row can be compared with it.
enum class DefaultKind {
  constant,  // a literal (or no default: null); compared
  clock,     // the time of the insert: no two writes share it, not compared
  other,     // an expression: a held row never counts as fresh
};

DefaultKind default_kind(const char* dflt) {
  if (!dflt) return DefaultKind::constant;
  std::string text = upper(dflt);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text = text.substr(start);
  if (text.find("CURRENT_TIME") != std::string::npos || text.find("CURRENT_DATE") != std::string::npos ||
      text.find("'NOW'") != std::string::npos)
    return DefaultKind::clock;
  if (text == "NULL" || text == "TRUE" || text == "FALSE") return DefaultKind::constant;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    // One quoted literal: every inner quote is doubled.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] != '\'') continue;
      if (text[i + 1] != '\'' || i + 2 == text.size()) return DefaultKind::other;
      ++i;
    }
    return DefaultKind::constant;
  }
  std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
    else if (c != '.' && c != 'E' && !((c == '-' || c == '+') && i > 0 && text[i - 1] == 'E')) return DefaultKind::other;
  }
  return digits ? DefaultKind::constant : DefaultKind::other;
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Text and blob bytes of held values, in blocks that never move.
class Arena {
 public:
  const char* keep(const void* data, std::size_t n) {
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

 private:
  static constexpr std::size_t BLOCK = 1 << 18;
  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0;
};

// A value as SQLite holds it, in twelve bytes: a full catalogue holds
// millions of them. Its eight bytes sit at four-byte alignment, so they are
// copied in and out, never referred to.
#pragma pack(push, 4)
struct Held {
  unsigned char value[8] = {};
  std::uint32_t size : 29 = 0;
  std::uint32_t type : 3 = SQLITE_NULL;

  template <class T>
  T as() const {
    static_assert(sizeof(T) == sizeof value);
    T out;
    std::memcpy(&out, value, sizeof out);
    return out;
  }
  template <class T>
  void set(T v) {
    static_assert(sizeof(T) == sizeof value);
    std::memcpy(value, &v, sizeof value);
  }
  std::int64_t integer() const { return as<std::int64_t>(); }
  double real() const { return as<double>(); }
  const char* bytes() const { return as<const char*>(); }
  std::string_view view() const { return {bytes(), size}; }
  bool is_text() const { return type == SQLITE_TEXT || type == SQLITE_BLOB; }
};
#pragma pack(pop)
static_assert(sizeof(Held) == 12);

// A text or blob too long for a held value sends the copy to the full
// clean-up and rebuild.
constexpr int HELD_BYTES_MAX = (1 << 29) - 1;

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

// The record form DB's reads give a value (column_value there).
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

// Same storage class, same value: what `<>` and `=` see between two
// columns compared byte by byte.
bool same_held(const Held& a, const Held& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case SQLITE_INTEGER: return a.integer() == b.integer();
    case SQLITE_FLOAT: return a.real() == b.real();
    case SQLITE_NULL: return true;
    default: return a.view() == b.view();
  }
}

bool holds_integer(std::int64_t i, const Held& h, Affinity a) {
  switch (a) {
    case Affinity::real: return h.type == SQLITE_FLOAT && h.real() == static_cast<double>(i);
    case Affinity::text: return h.type == SQLITE_TEXT && h.view() == std::to_string(i);
    default: return h.type == SQLITE_INTEGER && h.integer() == i;
  }
}

// True only when binding `v` (as DB's writes bind it) to a column of
// affinity `a` certainly stores what `h` holds; false whenever the stored
// form is in doubt, which costs a write and never a wrong row.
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

struct Column {
  std::string name;
  Affinity affinity = Affinity::blob;
  std::string default_sql;  // "NULL" when there is none
  DefaultKind default_kind = DefaultKind::constant;
};

Conn open_reader(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn conn(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw DatabaseError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Each reader passes over its rows once: pages kept would only add to
  // the synchronisation's memory.
  sqlite3_exec(conn.get(), "PRAGMA cache_size=-256;", nullptr, nullptr, nullptr);
  return conn;
}

Stmt prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(conn));
  return Stmt(raw, &sqlite3_finalize);
}

template <class F>
void each_row(sqlite3* conn, sqlite3_stmt* stmt, F&& on_row) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(stmt);
  if (rc != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(conn));
}

void exec(sqlite3* conn, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : sqlite3_errmsg(conn);
    sqlite3_free(error);
    throw DatabaseError(text);
  }
}

}  // namespace

struct HeldCatalogue::Table {
  std::string name;
  std::vector<Column> columns;
  // Positions in `columns` of what the merge's rows hold, in their order
  // (the id first).
  std::vector<std::size_t> written;
  std::vector<char> is_written;
  // The id column's values are `ids`: a row's cells hold every other
  // column, `slots` giving each column's place among them.
  std::size_t id_column = 0;
  std::vector<std::size_t> slots;
  // A unique index besides the id could refuse a row changed while another
  // still holds its old value: such a table is always written whole.
  bool write_whole = false;
  // The table's own indexes that may refuse no row (name, CREATE text): a
  // table written whole has them made again once its rows are in, which
  // sorts each index's keys once instead of placing them one by one.
  std::vector<std::pair<std::string, std::string>> plain_indexes;
  std::string pristine_sql;  // true when every column the server never writes holds what a fresh row gets

  std::vector<std::int64_t> ids;  // ascending
  // held_width() cells per row, in the blocks the rows were read into
  // (one per id range, left where they were read: copying them together
  // would hold them twice for a while).
  std::vector<std::vector<Held>> blocks;
  std::vector<const Held*> row_cells;
  std::vector<char> removed, pristine;
  std::vector<Arena> arenas;
  std::vector<std::int32_t> dense;  // id -> row + 1, when the ids are dense enough
  std::unordered_map<std::int64_t, std::size_t> sparse;

  std::size_t width() const { return columns.size(); }
  std::size_t held_width() const { return columns.size() - 1; }
  std::size_t rows() const { return ids.size(); }
  // Any column but the id's.
  const Held& cell(std::size_t row, std::size_t column) const { return row_cells[row][slots[column]]; }

  std::optional<std::size_t> row_of(std::int64_t id) const {
    if (!dense.empty() || sparse.empty()) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= dense.size() || dense[static_cast<std::size_t>(id)] == 0)
        return std::nullopt;
      return static_cast<std::size_t>(dense[static_cast<std::size_t>(id)] - 1);
    }
    auto it = sparse.find(id);
    if (it == sparse.end()) return std::nullopt;
    return it->second;
  }
  // The row the cleaned copy holds under this id.
  std::optional<std::size_t> kept_row(std::int64_t id) const {
    auto row = row_of(id);
    if (!row || removed[*row]) return std::nullopt;
    return row;
  }

  std::size_t position(std::string_view column) const {
    std::string wanted = upper(column);
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (upper(columns[i].name) == wanted) return i;
    return columns.size();
  }

  void index() {
    std::int64_t top = ids.empty() ? 0 : ids.back();
    if (!ids.empty() && ids.front() >= 0 && static_cast<std::uint64_t>(top) < 4 * ids.size() + 1024) {
      dense.assign(static_cast<std::size_t>(top) + 1, 0);
      for (std::size_t r = 0; r < ids.size(); ++r) dense[static_cast<std::size_t>(ids[r])] = static_cast<std::int32_t>(r + 1);
    } else {
      for (std::size_t r = 0; r < ids.size(); ++r) sparse.emplace(ids[r], r);
    }
  }
};

namespace {

using Table = HeldCatalogue::Table;

// Columns, written positions and the fresh-row test of one table; false
// when the table's rows are not keyed by an INTEGER PRIMARY KEY id or a
// written column is missing.
bool describe(sqlite3* conn, Table& table, std::initializer_list<const char*> written) {
  Stmt info = prepare(conn, "PRAGMA table_info(" + sql_name(table.name) + ");");
  int pk_columns = 0;
  bool id_is_rowid = false;
  each_row(conn, info.get(), [&](sqlite3_stmt* s) {
    Column c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    c.affinity = affinity_of(type ? type : "");
    const auto* dflt = reinterpret_cast<const char*>(sqlite3_column_text(s, 4));
    c.default_sql = dflt ? dflt : "NULL";
    c.default_kind = default_kind(dflt);
    if (sqlite3_column_int(s, 5) > 0) {
      ++pk_columns;
      id_is_rowid = upper(c.name) == "ID" && upper(type ? type : "") == "INTEGER";
      table.id_column = table.columns.size();
    }
    table.columns.push_back(std::move(c));
  });
  if (pk_columns != 1 || !id_is_rowid) return false;
  table.slots.assign(table.columns.size(), 0);
  for (std::size_t i = 0, slot = 0; i < table.columns.size(); ++i)
    if (i != table.id_column) table.slots[i] = slot++;
  table.is_written.assign(table.columns.size(), 0);
  for (const char* name : written) {
    std::size_t at = table.position(name);
    if (at == table.columns.size()) return false;
    table.written.push_back(at);
    table.is_written[at] = 1;
  }
  std::string test;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    if (table.is_written[i] || c.default_kind == DefaultKind::clock) continue;
    std::string part = c.default_kind == DefaultKind::other ? "0" : sql_name(c.name) + " IS " + c.default_sql + " COLLATE BINARY";
    test += (test.empty() ? "" : " AND ") + part;
  }
  table.pristine_sql = test.empty() ? "1" : "(" + test + ")";

  Stmt indexes = prepare(conn, "PRAGMA index_list(" + sql_name(table.name) + ");");
  std::vector<std::string> plain;
  each_row(conn, indexes.get(), [&](sqlite3_stmt* s) {
    if (sqlite3_column_int(s, 2) != 0) table.write_whole = true;
    else plain.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  });
  // Only what CREATE INDEX made, whose text the schema keeps: the indexes
  // a table's own UNIQUE or PRIMARY KEY makes have none (and may refuse).
  Stmt created = prepare(conn, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1 AND sql IS NOT NULL;");
  for (const std::string& name : plain) {
    sqlite3_bind_text(created.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    each_row(conn, created.get(), [&](sqlite3_stmt* s) {
      table.plain_indexes.emplace_back(name, reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    });
    sqlite3_reset(created.get());
  }
  return true;
}

// Whether a column is compared the way the merge's lookups need it:
// codes as texts byte by byte, ids and quantities as numbers.
bool column_is(sqlite3* conn, const char* table, const char* column, Affinity wanted) {
  const char* type = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(conn, "main", table, column, &type, &collation, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return false;
  Affinity a = affinity_of(type ? type : "");
  if (wanted == Affinity::text) return a == Affinity::text && collation && upper(collation) == "BINARY";
  return a == Affinity::integer || a == Affinity::numeric;
}

// One id range of a table, read into rows of its own, which take their
// place among the table's rows once every range is read. Counting the
// ranges first, to read straight into place, would step through every row
// once more.
struct ReadPart {
  Table* table;
  std::int64_t low, high;
  std::vector<std::int64_t> ids;
  std::vector<Held> cells;
  std::vector<char> pristine;
  std::size_t offset = 0;
  Arena arena;
};

void read_part(sqlite3* conn, ReadPart& part) {
  Table& t = *part.table;
  std::string sql = "SELECT rowid";
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (i != t.id_column) sql += ", " + sql_name(t.columns[i].name);
  sql += ", " + t.pristine_sql + " FROM " + sql_name(t.name) + " WHERE rowid >= ?1 AND rowid <= ?2 ORDER BY rowid;";
  Stmt stmt = prepare(conn, sql);
  sqlite3_bind_int64(stmt.get(), 1, part.low);
  sqlite3_bind_int64(stmt.get(), 2, part.high);
  const int width = static_cast<int>(t.held_width());
  each_row(conn, stmt.get(), [&](sqlite3_stmt* s) {
    part.ids.push_back(sqlite3_column_int64(s, 0));
    for (int i = 0; i < width; ++i) part.cells.push_back(held_column(s, i + 1, part.arena));
    part.pristine.push_back(sqlite3_column_int(s, width + 1) != 0 ? 1 : 0);
  });
}

}  // namespace

// Part of the lines' own barcode ids (the first half of the clean-up's list
// of barcodes in use): the integer ids in it, and whether it holds a null.
// Nothing else in it can equal a row id. The list's second half, the item
// barcodes of the lines' serial and package barcodes, is joined over the
// held rows (mark_removed): the same joins on a few thousand lines cost
// each reading connection as much as reading its share of every table.
struct HeldCatalogue::InUsePart {
  std::int64_t low, high;  // DOCDETAIL rows
  std::vector<std::int64_t> ids;
  bool null = false;
};

void read_in_use(sqlite3* conn, HeldCatalogue::InUsePart& part) {
  Stmt stmt = prepare(conn, "SELECT barcodeId FROM DOCDETAIL WHERE rowid >= ?1 AND rowid <= ?2;");
  sqlite3_bind_int64(stmt.get(), 1, part.low);
  sqlite3_bind_int64(stmt.get(), 2, part.high);
  each_row(conn, stmt.get(), [&](sqlite3_stmt* s) {
    int type = sqlite3_column_type(s, 0);
    if (type == SQLITE_INTEGER) part.ids.push_back(sqlite3_column_int64(s, 0));
    else if (type == SQLITE_NULL) part.null = true;
  });
}

namespace {

std::pair<std::int64_t, std::int64_t> rowid_span(sqlite3* conn, const std::string& table) {
  // Two queries, so that each is answered from the end of the table's tree.
  Stmt span = prepare(conn, "SELECT (SELECT min(rowid) FROM " + table + "), (SELECT max(rowid) FROM " + table + ");");
  std::pair<std::int64_t, std::int64_t> s{1, 0};
  each_row(conn, span.get(), [&](sqlite3_stmt* st) {
    if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) s = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
  });
  return s;
}

// `count` parts of [low, high], in order.
std::vector<std::pair<std::int64_t, std::int64_t>> split(std::pair<std::int64_t, std::int64_t> span, std::size_t count) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto [low, high] = span;
  if (low > high) return out;
  const std::uint64_t width = static_cast<std::uint64_t>(high - low) + 1;
  const std::uint64_t n = std::min<std::uint64_t>(count, width);
  for (std::uint64_t p = 0; p < n; ++p)
    out.emplace_back(low + static_cast<std::int64_t>(width * p / n), low + static_cast<std::int64_t>(width * (p + 1) / n) - 1);
  return out;
}

}  // namespace

HeldCatalogue::HeldCatalogue()
    : barcodes_(std::make_unique<Table>()), items_(std::make_unique<Table>()), packages_(std::make_unique<Table>()) {
  barcodes_->name = "BARCODES";
  items_->name = "ITEMS";
  packages_->name = "PACKAGES";
}

HeldCatalogue::~HeldCatalogue() = default;

std::unique_ptr<HeldCatalogue> HeldCatalogue::read(const std::filesystem::path& path) {
  std::unique_ptr<HeldCatalogue> held(new HeldCatalogue());
  Table* tables[] = {held->barcodes_.get(), held->items_.get(), held->packages_.get()};
  std::pair<std::int64_t, std::int64_t> spans[3], lines;
  {
    Conn conn = open_reader(path);
    if (!describe(conn.get(), *held->barcodes_, {"id", "barcode", "manualMade", "title", "additional"}) ||
        !describe(conn.get(), *held->items_, {"id", "extId", "title", "additional"}) ||
        !describe(conn.get(), *held->packages_, {"id", "barcodeId", "itemId", "quantity"}))
      return nullptr;
    if (!column_is(conn.get(), "BARCODES", "barcode", Affinity::text) ||
        !column_is(conn.get(), "ITEMS", "extId", Affinity::text) ||
        !column_is(conn.get(), "PACKAGES", "barcodeId", Affinity::integer) ||
        !column_is(conn.get(), "PACKAGES", "itemId", Affinity::integer) ||
        !column_is(conn.get(), "PACKAGES", "quantity", Affinity::integer) ||
        !column_is(conn.get(), "DOCDETAIL", "barcodeId", Affinity::integer))
      return nullptr;
    // A trigger would see other statements than the full clean-up and
    // rebuild make.
    Stmt triggers = prepare(conn.get(),
                            "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"
                            " AND upper(tbl_name) IN ('BARCODES', 'ITEMS', 'PACKAGES');");
    bool any = false;
    each_row(conn.get(), triggers.get(), [&](sqlite3_stmt* s) { any = sqlite3_column_int(s, 0) != 0; });
    if (any) return nullptr;
    for (std::size_t t = 0; t < 3; ++t) spans[t] = rowid_span(conn.get(), sql_name(tables[t]->name));
    lines = rowid_span(conn.get(), "DOCDETAIL");
  }

  // The lines' barcodes in parts of the lines, and each table in id
  // ranges, spread over the threads.
  const std::size_t workers = parallel_parts_max();
  std::vector<InUsePart> in_use;
  for (auto [low, high] : split(lines, workers)) in_use.push_back(InUsePart{low, high, {}, false});
  std::vector<ReadPart> parts;
  for (std::size_t t = 0; t < 3; ++t)
    for (auto [low, high] : split(spans[t], workers)) parts.push_back(ReadPart{tables[t], low, high, {}, {}, {}, 0, {}});
  // Each range's rows are given their room here, and the room a range of
  // sparse ids does not use is given back here: memory the reading threads
  // took and let go would stay with them once they end. A range holds at
  // most one row per id in it.
  for (ReadPart& part : parts) {
    const auto span = static_cast<std::uint64_t>(part.high - part.low) + 1;
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(span, 1 << 17));
    part.ids.reserve(expected);
    part.cells.reserve(expected * part.table->held_width());
    part.pristine.reserve(expected);
  }
  // Each worker reads on a connection of its own; a failure is raised
  // once all have stopped.
  auto on_threads = [&](std::size_t tasks, const auto& task) {
    std::atomic<std::size_t> next{0};
    std::vector<std::string> errors(workers);
    run_in_parts(workers, [&](std::size_t w) {
      try {
        Conn conn = open_reader(path);
        for (std::size_t i; (i = next.fetch_add(1)) < tasks;) task(conn.get(), i);
      } catch (const std::exception& e) {
        errors[w] = e.what();
      }
    });
    for (const auto& e : errors)
      if (!e.empty()) throw DatabaseError(e);
  };
  on_threads(in_use.size() + parts.size(), [&](sqlite3* conn, std::size_t i) {
    if (i < in_use.size()) read_in_use(conn, in_use[i]);
    else read_part(conn, parts[i - in_use.size()]);
  });
  for (Table* t : tables) {
    std::size_t rows = 0;
    for (ReadPart& part : parts) {
      if (part.table != t) continue;
      part.offset = rows;
      rows += part.ids.size();
    }
    t->ids.resize(rows);
    t->row_cells.resize(rows);
    t->pristine.resize(rows);
  }
  for (ReadPart& part : parts) {
    Table& t = *part.table;
    // Kept for the whole synchronisation.
    if (part.cells.capacity() > part.cells.size() + part.cells.size() / 4) part.cells.shrink_to_fit();
    std::copy(part.ids.begin(), part.ids.end(), t.ids.begin() + static_cast<std::ptrdiff_t>(part.offset));
    std::copy(part.pristine.begin(), part.pristine.end(), t.pristine.begin() + static_cast<std::ptrdiff_t>(part.offset));
    for (std::size_t r = 0; r < part.ids.size(); ++r) t.row_cells[part.offset + r] = &part.cells[r * t.held_width()];
    part.ids = {};
    part.pristine = {};
    t.blocks.push_back(std::move(part.cells));
    t.arenas.push_back(std::move(part.arena));
  }
  for (Table* t : tables) t->index();
  held->mark_removed(in_use);
  return held;
}

// The clean-up's catalogue steps over the held rows, each "not in" judged
// as SQL judges it: an empty list removes every row; a list holding a null
// keeps every row its column never leaves null (row ids), and a null value
// is kept by any list but an empty one.
void HeldCatalogue::mark_removed(const std::vector<InUsePart>& in_use) {
  Table& b = *barcodes_;
  Table& p = *packages_;
  Table& i = *items_;
  bool null_in_use = false;
  for (const auto& part : in_use) null_in_use = null_in_use || part.null;
  const std::size_t code = b.position("barcode"), owner = p.position("barcodeId"), item = p.position("itemId"),
                    ext_id = i.position("extId");
  // The lines' own barcodes; then, as the list's joins go (DOCDETAIL to
  // BARCODES by id, to PACKAGES by barcodeId, to ITEMS by itemId, to
  // BARCODES by code), every barcode holding the code of an item of one of
  // them whose code is not that item's own. Codes compare as stored, byte
  // by byte, a null equal to nothing.
  std::vector<char> on_line(b.rows(), 0);
  b.removed.assign(b.rows(), null_in_use ? 0 : 1);
  for (const auto& part : in_use)
    for (std::int64_t id : part.ids)
      if (auto row = b.row_of(id)) b.removed[*row] = 0, on_line[*row] = 1;
  // Each loop over the packages is shared out in parts: the rows they look
  // up are all over memory.
  const std::size_t parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), p.rows() / 16384));
  auto part_of = [&](std::size_t part) {
    return std::pair{p.rows() * part / parts, p.rows() * (part + 1) / parts};
  };
  // The item codes whose barcodes are in use, found in parts.
  std::vector<std::vector<const Held*>> found(parts);
  run_in_parts(parts, [&](std::size_t part) {
    for (auto [r, end] = part_of(part); r < end; ++r) {
      const Held& used_id = p.cell(r, owner);
      const Held& item_id = p.cell(r, item);
      if (used_id.type != SQLITE_INTEGER || item_id.type != SQLITE_INTEGER) continue;
      auto used = b.row_of(used_id.integer());
      if (!used || !on_line[*used]) continue;
      auto item_row = i.row_of(item_id.integer());
      if (!item_row) continue;
      const Held& ext = i.cell(*item_row, ext_id);
      const Held& used_code = b.cell(*used, code);
      if (!ext.is_text() || used_code.type == SQLITE_NULL || same_held(used_code, ext)) continue;
      found[part].push_back(&ext);
    }
  });
  std::unordered_set<std::string_view> texts, blobs;
  for (const auto& list : found)
    for (const Held* ext : list) (ext->type == SQLITE_TEXT ? texts : blobs).insert(ext->view());
  if (!texts.empty() || !blobs.empty()) {
    const std::size_t barcode_parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), b.rows() / 16384));
    run_in_parts(barcode_parts, [&](std::size_t part) {
      for (std::size_t r = b.rows() * part / barcode_parts, end = b.rows() * (part + 1) / barcode_parts; r < end; ++r) {
        const Held& v = b.cell(r, code);
        if (v.type == SQLITE_TEXT ? texts.count(v.view()) : v.type == SQLITE_BLOB && blobs.count(v.view()))
          b.removed[r] = 0;
      }
    });
  }

  const bool barcodes_left = std::find(b.removed.begin(), b.removed.end(), 0) != b.removed.end();
  p.removed.assign(p.rows(), 1);
  // Per part: whether a package is left, and whether one left has no item.
  std::vector<char> left(parts, 0), no_item(parts, 0);
  if (barcodes_left) {
    run_in_parts(parts, [&](std::size_t part) {
      for (auto [r, end] = part_of(part); r < end; ++r) {
        const Held& v = p.cell(r, owner);
        if (v.type == SQLITE_NULL || (v.type == SQLITE_INTEGER && b.kept_row(v.integer()))) {
          p.removed[r] = 0;
          left[part] = 1;
          no_item[part] = no_item[part] || p.cell(r, item).type == SQLITE_NULL;
        }
      }
    });
  }
  const bool packages_left = std::find(left.begin(), left.end(), 1) != left.end();
  const bool null_item = std::find(no_item.begin(), no_item.end(), 1) != no_item.end();
  i.removed.assign(i.rows(), packages_left && null_item ? 0 : 1);
  if (packages_left && !null_item) {
    // Packages of one item in different parts mark it alike.
    run_in_parts(parts, [&](std::size_t part) {
      for (auto [r, end] = part_of(part); r < end; ++r) {
        const Held& v = p.cell(r, item);
        if (!p.removed[r] && v.type == SQLITE_INTEGER)
          if (auto row = i.row_of(v.integer())) std::atomic_ref<char>(i.removed[*row]).store(0, std::memory_order_relaxed);
      }
    });
  }
}

IdMap HeldCatalogue::barcodes() const {
  const Table& b = *barcodes_;
  const std::size_t code = b.position("barcode");
  IdMap map;
  map.reserve(static_cast<std::size_t>(std::count(b.removed.begin(), b.removed.end(), 0)));
  for (std::size_t r = 0; r < b.rows(); ++r) {
    if (b.removed[r]) continue;
    const Held& v = b.cell(r, code);
    if (v.type == SQLITE_NULL) map.set(nullptr, b.ids[r]);
    else if (v.is_text()) map.set_text(std::string(v.view()), b.ids[r]);
    else map.set(held_json(v), b.ids[r]);
  }
  return map;
}

std::unordered_map<std::int64_t, StoredItem> HeldCatalogue::items() const {
  const Table& t = *items_;
  const std::size_t title = t.position("title"), additional = t.position("additional");
  std::unordered_map<std::int64_t, StoredItem> map;
  for (std::size_t r = 0; r < t.rows(); ++r)
    if (!t.removed[r]) map[t.ids[r]] = StoredItem{held_json(t.cell(r, title)), held_json(t.cell(r, additional))};
  return map;
}

std::unordered_map<std::int64_t, json> HeldCatalogue::packages() const {
  const Table& p = *packages_;
  const Table& i = *items_;
  const std::size_t barcode_id = p.position("barcodeId"), item_id = p.position("itemId"),
                    quantity = p.position("quantity"), ext_id = i.position("extId");
  std::unordered_map<std::int64_t, json> map;
  for (std::size_t r = 0; r < p.rows(); ++r) {
    if (p.removed[r]) continue;
    const Held& owner = p.cell(r, barcode_id);
    if (owner.type != SQLITE_INTEGER) continue;
    const Held& item = p.cell(r, item_id);
    std::optional<std::size_t> row = item.type == SQLITE_INTEGER ? i.kept_row(item.integer()) : std::nullopt;
    json& list = map[owner.integer()];
    if (list.is_null()) list = json::array();
    list.push_back({{"barcode", row ? held_json(i.cell(*row, ext_id)) : json()},
                    {"quantity", held_json(p.cell(r, quantity))}});
  }
  return map;
}

IdMap HeldCatalogue::serials() const {
  const Table& p = *packages_;
  const Table& b = *barcodes_;
  const Table& i = *items_;
  const std::size_t barcode_id = p.position("barcodeId"), item_id = p.position("itemId"),
                    quantity = p.position("quantity"), ext_id = i.position("extId"), code = b.position("barcode");
  struct Group {
    int rows = 0;
    std::string key;
  };
  std::map<std::int64_t, Group> groups;  // grouped output comes in barcode id order
  for (std::size_t r = 0; r < p.rows(); ++r) {
    if (p.removed[r]) continue;
    const Held& owner = p.cell(r, barcode_id);
    const Held& item = p.cell(r, item_id);
    if (owner.type != SQLITE_INTEGER || item.type != SQLITE_INTEGER) continue;
    auto brow = b.kept_row(owner.integer());
    auto irow = i.kept_row(item.integer());
    if (!brow || !irow) continue;
    const Held& ext = i.cell(*irow, ext_id);
    const Held& serial = b.cell(*brow, code);
    if (ext.type == SQLITE_NULL || serial.type == SQLITE_NULL || same_held(ext, serial)) continue;
    const Held& q = p.cell(r, quantity);
    if (!((q.type == SQLITE_INTEGER && q.integer() == 1) || (q.type == SQLITE_FLOAT && q.real() == 1.0))) continue;
    Group& g = groups[owner.integer()];
    if (++g.rows == 1) {
      auto text = [](const Held& v) {
        return v.is_text() ? std::string(v.view()) : *stored_text(held_json(v));
      };
      g.key = text(ext) + "|" + text(serial);
    }
  }
  IdMap map;
  for (auto& [id, g] : groups)
    if (g.rows == 1) map.set_text(std::move(g.key), id);
  return map;
}

IdSet HeldCatalogue::packages_used_ids() const {
  IdSet ids;
  for (std::size_t r = 0; r < packages_->rows(); ++r)
    if (!packages_->removed[r]) ids.push_back(packages_->ids[r]);
  return ids;
}

IdSet HeldCatalogue::items_used_ids() const {
  IdSet ids;
  // Each table's ids come in order: merged, not sorted.
  for (const Table* t : {barcodes_.get(), packages_.get(), items_.get()}) {
    const auto middle = static_cast<std::ptrdiff_t>(ids.size());
    for (std::size_t r = 0; r < t->rows(); ++r)
      if (!t->removed[r]) ids.push_back(t->ids[r]);
    std::inplace_merge(ids.begin(), ids.begin() + middle, ids.end());
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace {

constexpr std::string_view INSERT_BARCODES = "INSERT INTO BARCODES (id, barcode, manualMade, title, additional) VALUES (?,?,?,?,?);";
constexpr std::string_view INSERT_ITEMS = "INSERT INTO ITEMS (id, extId, title, additional) VALUES (?,?,?,?);";
constexpr std::string_view INSERT_PACKAGES = "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?);";
constexpr std::string_view UPDATE_ITEMS = "UPDATE ITEMS SET title=?, additional=? WHERE id=?;";
constexpr std::string_view UPDATE_BARCODES = "UPDATE BARCODES SET title=?, additional=? WHERE id=?;";

// Relative costs of SQLite's work per row, measured on the device's
// schema: changing a row in place touches its indexes twice.
constexpr double DELETE_COST = 0.9, REBIRTH_COST = 1.7, UPDATE_COST = 1.2, INSERT_COST = 1.0;
constexpr double REWRITE_SETUP_COST = 1000;

// One table's part of the difference, over new rows of type Row.
template <class Row>
struct TablePlan {
  const Table* table = nullptr;
  std::string_view insert_sql;  // the full writes' INSERT
  std::string_view update_sql;  // their UPDATE of title and additional
  std::vector<char> gone;       // held rows the cleaned and updated copy has not
  std::vector<const ItemUpdate*> update_of;  // per held row; empty when there is none
  std::vector<const Row*> new_at;            // per held row: the new row taking its id
  std::vector<std::size_t> deletes;
  std::vector<std::pair<std::size_t, const Row*>> rebirths;  // held row, the new row taking its id
  std::vector<std::size_t> updates;                           // held rows whose title or additional change
  std::vector<const Row*> inserts;  // new rows of ids not held, by id
  std::vector<char> rewritten;  // per held row: written from the new row
  std::size_t final_rows = 0;
  bool whole = false;

  bool empty() const { return deletes.empty() && rebirths.empty() && updates.empty() && inserts.empty(); }
};

// The final content of one table against its held rows. False when a new
// row is not a row of its own (an id twice, or the id of a row the cleaned
// copy keeps): the full writes then meet the same rows and fail as they
// fail.
template <class Row>
bool plan_table(const Table& t, std::vector<char> gone, const std::vector<const Row*>& new_rows,
                const std::vector<std::pair<std::int64_t, const ItemUpdate*>>& updates, TablePlan<Row>& plan) {
  plan.table = &t;
  plan.gone = std::move(gone);
  if (!updates.empty()) plan.update_of.assign(t.rows(), nullptr);
  plan.rewritten.assign(t.rows(), 0);
  for (const auto& [id, update] : updates) {
    auto row = t.row_of(id);
    if (row && !plan.gone[*row]) plan.update_of[*row] = update;
  }
  plan.new_at.assign(t.rows(), nullptr);
  // Each new row's id and the held row under it, found in parts on
  // threads (reading the rows is most of it); then placed in order.
  if (Row::WIDTH != t.written.size()) return false;
  constexpr std::int64_t NOT_HELD = -1;
  std::vector<std::int64_t> at(new_rows.size());
  const std::size_t id_parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), new_rows.size() / 16384));
  run_in_parts(id_parts, [&](std::size_t part) {
    const std::size_t end = new_rows.size() * (part + 1) / id_parts;
    for (std::size_t k = new_rows.size() * part / id_parts; k < end; ++k) {
      auto held = t.row_of(new_rows[k]->id);
      at[k] = held ? static_cast<std::int64_t>(*held) : NOT_HELD;
    }
  });
  std::vector<std::pair<std::int64_t, const Row*>> added;
  for (std::size_t k = 0; k < new_rows.size(); ++k) {
    if (at[k] == NOT_HELD) {
      added.emplace_back(new_rows[k]->id, new_rows[k]);
      continue;
    }
    const auto held = static_cast<std::size_t>(at[k]);
    if (!plan.gone[held] || plan.new_at[held]) return false;
    plan.new_at[held] = new_rows[k];
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < added.size(); ++k) {
    if (k > 0 && added[k].first == added[k - 1].first) return false;
    plan.inserts.push_back(added[k].second);
  }
  // Comparing every held row is the bulk of the work: in parts, on threads.
  struct Found {
    std::vector<std::size_t> deletes, updates;
    std::vector<std::pair<std::size_t, const Row*>> rebirths;
    std::size_t final_rows = 0;
  };
  const std::size_t parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), t.rows() / 4096));
  std::vector<Found> found(parts);
  const std::size_t title = t.position("title"), additional = t.position("additional");
  auto compare = [&](std::size_t part, Found& f) {
    const std::size_t end = t.rows() * (part + 1) / parts;
    for (std::size_t r = t.rows() * part / parts; r < end; ++r) {
      if (!plan.gone[r]) {
        ++f.final_rows;
        const ItemUpdate* u = plan.update_of.empty() ? nullptr : plan.update_of[r];
        if (u && !(holds(u->title, t.cell(r, title), t.columns[title].affinity) &&
                   holds(u->additional, t.cell(r, additional), t.columns[additional].affinity)))
          f.updates.push_back(r);
        continue;
      }
      const Row* taking = plan.new_at[r];
      if (!taking) {
        f.deletes.push_back(r);
        continue;
      }
      ++f.final_rows;
      const Row& row = *taking;
      bool same = t.pristine[r] != 0;
      for (std::size_t k = 1; same && k < t.written.size(); ++k)
        same = holds(row[k], t.cell(r, t.written[k]), t.columns[t.written[k]].affinity);
      if (!same) {
        f.rebirths.emplace_back(r, taking);
        plan.rewritten[r] = 1;
      }
    }
  };
  std::vector<std::exception_ptr> failed(parts);
  run_in_parts(parts, [&](std::size_t part) {
    try {
      compare(part, found[part]);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  for (Found& f : found) {
    plan.deletes.insert(plan.deletes.end(), f.deletes.begin(), f.deletes.end());
    plan.updates.insert(plan.updates.end(), f.updates.begin(), f.updates.end());
    plan.rebirths.insert(plan.rebirths.end(), f.rebirths.begin(), f.rebirths.end());
    plan.final_rows += f.final_rows;
  }
  plan.final_rows += plan.inserts.size();
  const double by_rows = DELETE_COST * static_cast<double>(plan.deletes.size()) +
                         REBIRTH_COST * static_cast<double>(plan.rebirths.size()) +
                         UPDATE_COST * static_cast<double>(plan.updates.size()) +
                         INSERT_COST * static_cast<double>(plan.inserts.size());
  const double whole = INSERT_COST * static_cast<double>(plan.final_rows) + REWRITE_SETUP_COST;
  plan.whole = !plan.empty() && (t.write_whole || whole < by_rows);
  return true;
}

void step(sqlite3* conn, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(conn));
  sqlite3_reset(stmt);
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const json& value) {
  if (bind_json_value(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const Held& value) {
  if (bind_held(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const RowValue& value) {
  if (bind_row_value(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

template <class Row>
void bind_row(sqlite3* conn, sqlite3_stmt* stmt, const Row& row) {
  for (std::size_t k = 0; k < Row::WIDTH; ++k) bind(conn, stmt, static_cast<int>(k + 1), row[k]);
}

std::string insert_all_sql(const Table& t) {
  std::string names, marks;
  for (const Column& c : t.columns) {
    names += (names.empty() ? "" : ", ") + sql_name(c.name);
    marks += marks.empty() ? "?" : ",?";
  }
  return "INSERT INTO " + sql_name(t.name) + " (" + names + ") VALUES (" + marks + ");";
}

// A row the full writes would delete and insert again, changed in place:
// its written columns take the new values and every other column what a
// fresh row gets.
std::string rebirth_sql(const Table& t) {
  std::string sets;
  for (std::size_t k = 1; k < t.written.size(); ++k)
    sets += (sets.empty() ? "" : ", ") + sql_name(t.columns[t.written[k]].name) + "=?" + std::to_string(k);
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (!t.is_written[i]) sets += ", " + sql_name(t.columns[i].name) + "=" + t.columns[i].default_sql;
  return "UPDATE " + sql_name(t.name) + " SET " + sets + " WHERE rowid=?" + std::to_string(t.written.size()) + ";";
}

// One batch: the table's whole difference in one transaction.
template <class Row>
void write_plan(sqlite3* conn, const TablePlan<Row>& plan, TableWrites& out) {
  if (plan.empty()) return;
  const Table& t = *plan.table;
  exec(conn, "BEGIN");
  try {
    Stmt insert = prepare(conn, plan.insert_sql);
    if (plan.whole) {
      for (const auto& [name, sql] : t.plain_indexes) exec(conn, ("DROP INDEX " + sql_name(name) + ";").c_str());
      exec(conn, ("DELETE FROM " + sql_name(t.name) + ";").c_str());
      Stmt insert_held = prepare(conn, insert_all_sql(t));
      const std::size_t title = t.position("title"), additional = t.position("additional");
      const std::vector<const Row*>& added = plan.inserts;
      auto next_added = added.begin();
      auto insert_new = [&](const Row& row) {
        bind_row(conn, insert.get(), row);
        step(conn, insert.get());
      };
      for (std::size_t r = 0; r < t.rows(); ++r) {
        while (next_added != added.end() && (*next_added)->id < t.ids[r]) insert_new(**next_added++);
        if (plan.gone[r]) {
          if (!plan.new_at[r]) continue;
          if (plan.rewritten[r]) {
            insert_new(*plan.new_at[r]);
            continue;
          }
        }
        const ItemUpdate* u = plan.update_of.empty() ? nullptr : plan.update_of[r];
        for (std::size_t c = 0; c < t.width(); ++c) {
          int at = static_cast<int>(c + 1);
          if (c == t.id_column) sqlite3_bind_int64(insert_held.get(), at, t.ids[r]);
          else if (u && c == title) bind(conn, insert_held.get(), at, u->title);
          else if (u && c == additional) bind(conn, insert_held.get(), at, u->additional);
          else bind(conn, insert_held.get(), at, t.cell(r, c));
        }
        step(conn, insert_held.get());
      }
      while (next_added != added.end()) insert_new(**next_added++);
      for (const auto& [name, sql] : t.plain_indexes) exec(conn, sql.c_str());
    } else {
      Stmt remove = prepare(conn, "DELETE FROM " + sql_name(t.name) + " WHERE rowid=?;");
      for (std::size_t r : plan.deletes) {
        sqlite3_bind_int64(remove.get(), 1, t.ids[r]);
        step(conn, remove.get());
      }
      if (!plan.rebirths.empty()) {
        Stmt rebirth = prepare(conn, rebirth_sql(t));
        for (const auto& [r, row] : plan.rebirths) {
          for (std::size_t k = 1; k < Row::WIDTH; ++k) bind(conn, rebirth.get(), static_cast<int>(k), (*row)[k]);
          sqlite3_bind_int64(rebirth.get(), static_cast<int>(Row::WIDTH), t.ids[r]);
          step(conn, rebirth.get());
        }
      }
      if (!plan.updates.empty()) {
        Stmt update = prepare(conn, plan.update_sql);
        for (std::size_t r : plan.updates) {
          const ItemUpdate* u = plan.update_of[r];
          bind(conn, update.get(), 1, u->title);
          bind(conn, update.get(), 2, u->additional);
          sqlite3_bind_int64(update.get(), 3, t.ids[r]);
          step(conn, update.get());
        }
      }
      for (const Row* row : plan.inserts) {
        bind_row(conn, insert.get(), *row);
        step(conn, insert.get());
      }
    }
    exec(conn, "COMMIT");
  } catch (...) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  out.deleted = plan.deletes.size();
  out.updated = plan.rebirths.size() + plan.updates.size();
  out.inserted = plan.inserts.size();
  out.rewritten = plan.whole;
  out.rows = plan.whole ? plan.final_rows : out.deleted + out.updated + out.inserted;
}

template <class Row>
std::vector<const Row*> rows_of(const std::vector<Row>& rows) {
  std::vector<const Row*> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(&row);
  return out;
}

}  // namespace

bool HeldCatalogue::write_difference(sqlite3* conn, const OrderedMap<std::int64_t, ItemUpdate>& items_update,
                                     const OrderedMap<std::int64_t, json>& packages_update,
                                     const CatalogueRows& rows, CatalogueWrites& writes) {
  std::vector<std::pair<std::int64_t, const ItemUpdate*>> barcode_updates, item_updates;
  for (const auto& [id, update] : items_update) (update.package ? barcode_updates : item_updates).emplace_back(id, &update);

  // A stored package's new components replace every package row of its
  // barcode, as update_packages does after the clean-up.
  const Table& p = *packages_;
  std::vector<char> packages_gone = p.removed;
  std::vector<PackageRow> components;
  if (!packages_update.empty()) {
    const std::size_t owner = p.position("barcodeId");
    for (std::size_t r = 0; r < p.rows(); ++r) {
      const Held& id = p.cell(r, owner);
      if (id.type == SQLITE_INTEGER && packages_update.contains(id.integer())) packages_gone[r] = 1;
    }
    for (const auto& [barcode_id, list] : packages_update) {
      for (const auto& c : list) {
        // A component without ids of its own is left to the full writes,
        // which give it what the database gives.
        const json* id = member(c, "id");
        const json* item_id = member(c, "itemId");
        std::optional<std::int64_t> own = id ? json_id(*id) : std::nullopt;
        std::optional<std::int64_t> item = item_id ? json_id(*item_id) : std::nullopt;
        if (!own || !item) return false;
        components.push_back({*own, barcode_id, *item, component_quantity(c)});
      }
    }
  }
  std::vector<const PackageRow*> new_packages = rows_of(components);
  for (const PackageRow* row : rows_of(rows.packages)) new_packages.push_back(row);

  TablePlan<BarcodeRow> barcode_plan;
  TablePlan<ItemRow> item_plan;
  TablePlan<PackageRow> package_plan;
  barcode_plan.insert_sql = INSERT_BARCODES;
  barcode_plan.update_sql = UPDATE_BARCODES;
  item_plan.insert_sql = INSERT_ITEMS;
  item_plan.update_sql = UPDATE_ITEMS;
  package_plan.insert_sql = INSERT_PACKAGES;
  if (!plan_table(*barcodes_, barcodes_->removed, rows_of(rows.barcodes), barcode_updates, barcode_plan) ||
      !plan_table(*items_, items_->removed, rows_of(rows.items), item_updates, item_plan) ||
      !plan_table(p, std::move(packages_gone), new_packages, {}, package_plan))
    return false;
  // Each table's rows go once written: the next batch's journal, held in
  // memory, takes their place.
  write_plan(conn, barcode_plan, writes.barcodes);
  barcode_plan = {};
  barcodes_.reset();
  write_plan(conn, item_plan, writes.items);
  item_plan = {};
  items_.reset();
  write_plan(conn, package_plan, writes.packages);
  package_plan = {};
  packages_.reset();
  return true;
}

}  // namespace hs
