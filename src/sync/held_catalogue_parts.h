// The held catalogue's inside, shared by the sources that read, mark,
// answer from and write it: a held table with its schema as the copy
// declares it, the part of the lines' barcodes one reader reads, and the
// SQL text of names. Internal to the held catalogue; the threads are
// HeldCatalogue's (a table is filled in parts on the reading threads and
// marked in parts on short-lived ones, each part its own rows).
#pragma once

#include "sync/held_catalogue.h"
#include "sync/held_values.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hs {

namespace held {

// What a fresh row gets in a column the server never writes, as far as a
// held row can be compared with it.
enum class DefaultKind {
  constant,  // a literal (or no default: null); compared
  clock,     // the time of the insert: no two writes share it, not compared
  other,     // an expression: a held row never counts as fresh
};

struct Column {
  std::string name;
  Affinity affinity = Affinity::blob;
  std::string default_sql;  // "NULL" when there is none
  DefaultKind default_kind = DefaultKind::constant;
};

std::string upper(std::string_view text);
std::string sql_name(std::string_view name);

}  // namespace held

struct HeldCatalogue::Table {
  std::string name;
  std::vector<held::Column> columns;
  // Positions in `columns` of what the merge's rows hold, in their order
  // (the id first).
  std::vector<std::size_t> written;
  std::vector<char> is_written;
  // The id column's values are `ids`: a row holds every other column,
  // `slots` giving each column's place among them.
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
  // Each row's held_width() values (held_row), in the arenas of the id
  // ranges they were read in: left where they were read, as copying them
  // together would hold them twice for a while.
  std::vector<const char*> row_at;
  std::vector<char> removed, pristine;
  std::vector<held::Arena> arenas;
  std::vector<std::size_t> arena_ends;  // the row after each arena's last
  std::vector<std::int32_t> dense;  // id -> row + 1, when the ids are dense enough
  std::unordered_map<std::int64_t, std::size_t> sparse;

  // The accessors below stay here to be inlined: the marking and the plan
  // ask them once per row.
  std::size_t width() const { return columns.size(); }
  std::size_t held_width() const { return columns.size() - 1; }
  std::size_t rows() const { return ids.size(); }
  // Any column but the id's; a text seen in place.
  held::Held cell(std::size_t row, std::size_t column) const { return held::held_cell(row_at[row], slots[column]); }
  // Every held value of a row, held_width() of them, into `out`: a value
  // of column c is then out[slots[c]].
  void cells(std::size_t row, held::Held* out) const { held::held_cells(row_at[row], held_width(), out); }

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

  // Of a column named so, whatever its case; width() when there is none.
  std::size_t position(std::string_view column) const;
  // Makes row_of's lookup once the rows are in place.
  void index();
};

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

namespace held {

using Table = HeldCatalogue::Table;
using InUsePart = HeldCatalogue::InUsePart;

// Describes the three tables (columns, written positions, the fresh-row
// test, indexes) and tells whether the copy's schema lets the difference
// be written exactly: each table keyed by an INTEGER PRIMARY KEY id with
// the columns the merge writes, codes compared byte by byte, ids and
// quantities as numbers, no triggers. Throws DatabaseError when a query
// fails.
bool describe_catalogue(sqlite3* conn, Table& barcodes, Table& items, Table& packages);

}  // namespace held

}  // namespace hs
