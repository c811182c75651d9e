// The held catalogue's values: a row's values as SQLite holds them, packed
// into bytes (a full catalogue holds millions), the arena that keeps the
// rows, one value as the code reads it, and the tests of whether a value
// the merge writes would store what a held value already holds. Owns only
// the bytes an Arena keeps. Pure functions, any thread; an Arena is filled
// by one thread at a time.
#pragma once

#include "core/json_text.h"
#include "sync/dbo.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hs::held {

// SQLite's column affinities, from the declared type by its own rules.
enum class Affinity { integer, text, blob, real, numeric };

Affinity affinity_of(std::string declared);

// Held rows, in blocks that never move.
class Arena {
 public:
  const char* keep(const void* data, std::size_t n);

 private:
  static constexpr std::size_t BLOCK = 1 << 18;
  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0;
};

// A value as SQLite holds it, as it is read out of a held row: its text
// seen in the row. Its eight bytes sit at four-byte alignment, so they are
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

// A held row: its values one after another, each a tag byte (the storage
// class, and an integer's length or a short text's size) and what follows
// it (the integer's bytes, the real's eight, a longer text's size, the
// bytes). A full catalogue's rows take a third of what their values take
// one by one, a held value being twelve bytes. Columns `first` to `last`
// (exclusive) of the statement's row, kept in `arena`; `scratch` is the
// caller's, reused from row to row. Throws DatabaseError for a value longer
// than HELD_BYTES_MAX.
const char* held_row(sqlite3_stmt* stmt, int first, int last, Arena& arena, std::string& scratch);
// Value `slot` of a held row; the text of a text or blob is seen in place.
Held held_cell(const char* row, std::size_t slot);
// Values 0 to `count` (exclusive) of a held row, in one pass over it: for
// a caller reading several, each of which held_cell would find from the
// row's start.
void held_cells(const char* row, std::size_t count, Held* out);

// The record form DB's reads give a value (column_value there).
json held_json(const Held& v);

// SQLite's result code.
int bind_held(sqlite3_stmt* stmt, int i, const Held& v);

// Same storage class, same value: what `<>` and `=` see between two
// columns compared byte by byte.
bool same_held(const Held& a, const Held& b);

// True only when binding `v` (as DB's writes bind it) to a column of
// affinity `a` certainly stores what `h` holds; false whenever the stored
// form is in doubt, which costs a write and never a wrong row.
bool holds(const json& v, const Held& h, Affinity a);
bool holds(const RowValue& v, const Held& h, Affinity a);

// A record's integer as a row id; nullopt for anything else.
std::optional<std::int64_t> json_id(const json& v);

}  // namespace hs::held
