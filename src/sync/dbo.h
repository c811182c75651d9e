// The handheld database copy: open it, list its closed documents, clean it,
// answer the merge's lookups and write the merged records in batches. Owns
// one SQLite connection for one synchronisation (a planned clean-up reads
// the catalogue on a few more of its own, on short-lived threads); the
// schema belongs to the handheld application and is never created or
// changed here. One thread at a time: the synchronisation's (a worker of
// the pool).
//
// The clean-up may be planned instead of run (plan_clean_up): the
// documents it removes go at once, the catalogue rows it would remove stay
// until write_catalogue writes the merge's result as the difference to
// them, and until then the lookups answer as over the cleaned copy.
//
// Errors: reads of rows (get_data, the closed-documents query) and the
// clean-up log "Database error: {error}" and give an empty result; the
// lookup maps and id sets log the same line and throw DatabaseError; batch
// writes throw DatabaseError after rolling their own batch back.
#pragma once

#include "core/json_text.h"
#include "sync/ordered_map.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hs {

struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Stmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// The text a TEXT column holds for a value, which is how codes, titles and
// keys are matched against the database: a number is its decimal text.
// Null has no text (nullopt).
std::optional<std::string> stored_text(const json& value);

// Lookup from a stored value to a row id; a later row with the same value
// wins. Values match by their stored text; a null value has a slot of its
// own, since a null title is a title a record can match.
class IdMap {
 public:
  std::optional<std::int64_t> find(const json& value) const;
  std::optional<std::int64_t> find_text(std::string_view text) const;
  void set(const json& value, std::int64_t id);
  void set_text(std::string text, std::int64_t id);
  void reserve(std::size_t values) { by_text_.reserve(values); }
  bool empty() const { return by_text_.empty() && !null_id_; }
  std::size_t size() const { return by_text_.size() + (null_id_ ? 1 : 0); }
  std::vector<std::int64_t> ids() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Open addressing: a catalogue's codes are looked up by the hundred
  // thousand, each a wait on memory in a map of nodes.
  boost::unordered_flat_map<std::string, std::int64_t, Hash, std::equal_to<>> by_text_;
  std::optional<std::int64_t> null_id_;
};

// What the database holds for an item: its title and additional text, as
// stored (any kind).
struct StoredItem {
  json title;
  json additional;
};

// A new title and additional text for a stored item or package barcode;
// `package` sends it to the BARCODES row instead of the ITEMS row.
struct ItemUpdate {
  json title;
  json additional;
  bool package = false;
};

// Ids in ascending order, each once.
using IdSet = std::vector<std::int64_t>;

// Binds a record's value the way change_table does: null, numbers and
// texts as they are, true and false as 1 and 0, other records as their
// message text. SQLite's result code.
int bind_json_value(sqlite3_stmt* stmt, int i, const json& value);

// One value of a new catalogue row, as DB's writes bind it: a record
// value is bound as bind_json_value binds it.
struct RowValue {
  enum class Kind : std::uint8_t { null, integer, text, record };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  std::string_view text;
  const json* record = nullptr;

  static RowValue of(std::int64_t i) { return {Kind::integer, i, {}, nullptr}; }
  static RowValue of(std::string_view t) { return {Kind::text, 0, t, nullptr}; }
  static RowValue of(const json& v) { return v.is_null() ? RowValue{} : RowValue{Kind::record, 0, {}, &v}; }
};

// Binds without copying: the row outlives the step that reads it.
int bind_row_value(sqlite3_stmt* stmt, int i, const RowValue& value);

// The title and additional text a new BARCODES or ITEMS row takes of the
// goods data, seen where they are held: a title that is a text as its
// bytes, any other title (or none: null) as its record.
struct RowTexts {
  const json* title_record = nullptr;  // the title, when it is not seen as bytes
  const char* title_bytes = nullptr;
  const char* additional_bytes = nullptr;
  std::uint32_t title_size = 0;
  std::uint32_t additional_size = 0;

  RowValue title() const { return title_record ? RowValue::of(*title_record) : RowValue::of(title_text()); }
  std::string_view title_text() const { return {title_bytes, title_size}; }
  std::string_view additional() const { return {additional_bytes, additional_size}; }
  // The title as a record of its own.
  json title_json() const { return title_record ? *title_record : json(std::string(title_text())); }

  // Views of a title (`title_record`, or when that is null `title_bytes`)
  // and an additional text. Throws std::length_error for a text past what
  // a view holds (4 GiB).
  static RowTexts of(const json* title_record, std::string_view title_bytes, std::string_view additional);
};

// The merge's new catalogue rows, typed, each a view of the values it is
// made of (the goods map's entries, the incoming records): at full scale
// there are hundreds of thousands of each, and a row of records costs
// several times their size. What a row views must outlive it. Each gives
// its values in the order of its table's insert.
struct BarcodeRow {  // BARCODES (id, barcode, manualMade, title, additional)
  static constexpr std::size_t WIDTH = 5;
  std::int64_t id = 0;
  std::string_view code;
  // Null for the barcode of an item's own code or a serial: no title and
  // no additional text.
  const RowTexts* texts = nullptr;

  RowValue operator[](std::size_t k) const;
};

struct ItemRow {  // ITEMS (id, extId, title, additional)
  static constexpr std::size_t WIDTH = 4;
  std::int64_t id = 0;
  std::string_view code;
  const RowTexts* texts = nullptr;  // never null once made

  RowValue operator[](std::size_t k) const;
};

struct PackageRow {  // PACKAGES (id, barcodeId, itemId, quantity)
  static constexpr std::size_t WIDTH = 4;
  std::int64_t id = 0;
  std::int64_t barcode_id = 0;
  std::int64_t item_id = 0;
  const json* quantity = nullptr;  // never null once made

  RowValue operator[](std::size_t k) const;
};

// A package component's quantity as its row takes it: the record's own,
// 0 when it has none or a null.
const json* component_quantity(const json& component);

// Records of the rows' values, in their order.
void to_json(json& out, const BarcodeRow& row);
void to_json(json& out, const ItemRow& row);
void to_json(json& out, const PackageRow& row);

struct CatalogueRows {
  std::vector<BarcodeRow> barcodes;
  std::vector<ItemRow> items;
  std::vector<PackageRow> packages;
};

class HeldCatalogue;
struct CatalogueWrites;

// Two lists of records hold the same records, each as often, in any order.
// Members compare by value: 6 equals 6.0, a text never equals a number.
bool listOfDictsEquality(const json& a, const json& b);

class DB {
 public:
  // Opens an existing database file; never creates one. Logs "Open db file:
  // {path}", then "File not found" or the refusal, and stays unopened then.
  explicit DB(const std::filesystem::path& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;

  bool is_open() const { return conn_ != nullptr; }
  void close();

  // From here on clean_db leaves the catalogue rows it would remove in
  // place, when the copy's schema allows writing the difference exactly
  // (otherwise it cleans as ever); write_catalogue (or close, for a copy
  // nothing is merged into) then finishes it.
  void plan_clean_up() { plan_clean_up_ = true; }
  // clean_db has left the catalogue in place and write_catalogue will write
  // the difference.
  bool clean_up_planned() const { return held_ != nullptr; }

  // Rows as records from column name to value, in the order the database
  // yields them; nullopt (logged) when the query fails.
  std::optional<json> get_data(std::string_view query);
  // Runs one statement in its own transaction; false (logged) on failure.
  bool execute_and_commit(std::string_view statement);
  // Runs a parameterised statement once per row, all in one transaction.
  // Throws DatabaseError; the failing batch is rolled back.
  void change_table(std::string_view statement, const json& rows);

  // Counted lines of closed documents, one row per package row of the
  // line's barcode, sorted for folding; nullopt (logged) when it fails.
  // Columns: type, title, package_barcode, item_barcode, sn, cell,
  // package_quantity, item_quantity, user, createdAt, detail_rowid (the
  // DOCDETAIL row the result row comes from).
  std::optional<json> get_docdetails_with_sn_and_cells_and_packages();

  // Kept lookups: read at first use and kept (see kept_ below).
  const std::unordered_set<std::string>& documents();  // "type|title"
  const IdMap& barcodes();                             // code -> id
  const std::unordered_map<std::int64_t, StoredItem>& get_items();
  const std::unordered_map<std::int64_t, json>& get_packages();  // barcode id -> [{barcode, quantity}]
  const IdMap& serials();                              // "item code|serial" -> barcode id
  const IdMap& cells();                                // title -> id
  // A cell planned by the merge and not yet written: later calls of cells()
  // find it by title.
  const IdMap& cells(const json& title, std::int64_t id);

  // Read at every call.
  IdMap users_barcodes();                         // code -> id
  IdMap users_titles();                           // title -> id
  // "code|title" -> the ids of the rows holding that key, in row order.
  std::unordered_map<std::string, std::vector<std::int64_t>> users_stacked();
  IdSet get_docs_used_ids();
  IdSet get_packages_used_ids();
  IdSet get_users_used_ids();
  IdSet get_items_used_ids();  // BARCODES, PACKAGES and ITEMS ids together
  IdSet get_cells_used_ids();

  // `record` holds `title` and `additional`.
  bool is_outdated_item(std::int64_t id, const json& record);
  // The same for a record {"title": title, "additional": additional}.
  bool is_outdated_item(std::int64_t id, const json& title, std::string_view additional);
  // `components` are records with `barcode` and `quantity`.
  bool is_outdated_package(std::int64_t barcode_id, const json& components);

  void clean_db(bool remove_closed_orders = true);

  // Batched writes; each batch is committed on its own and throws
  // DatabaseError when the database refuses it.
  void update_items(const OrderedMap<std::int64_t, ItemUpdate>& items);
  // Components carry `id`, `itemId` and `quantity`.
  void update_packages(const OrderedMap<std::int64_t, json>& packages);
  void create_barcodes_items_packages(const std::vector<BarcodeRow>& barcodes, const std::vector<ItemRow>& items,
                                      const std::vector<PackageRow>& packages, const json& cells, const json& users);
  void create_docs_docdetails(const json& docs, const json& docdetails);
  void alter_users(const json& users);

  // The merge's catalogue: update_items, update_packages and the inserts of
  // barcodes, items and packages (the shapes of those writes). With the
  // clean-up planned, written as the difference to what the copy holds,
  // one batch per table; otherwise, or when the rows are not all new rows
  // of their own, the clean-up's catalogue steps run and the writes are
  // made as given.
  void write_catalogue(const OrderedMap<std::int64_t, ItemUpdate>& items_update,
                       const OrderedMap<std::int64_t, json>& packages_update, const CatalogueRows& rows);
  // What the last difference written came to (all zero after full writes).
  const CatalogueWrites& catalogue_writes() const { return *catalogue_writes_; }

 private:
  // Steps a query and hands each row's statement to `on_row`; logs and
  // throws DatabaseError on failure.
  template <class F>
  void read_rows(std::string_view query, F&& on_row);
  IdSet read_ids(std::string_view query);
  // Runs `statement` once per row, all in one transaction, after
  // bind(statement, row) has bound the row's values. Throws DatabaseError;
  // the batch is rolled back.
  template <class Rows, class Bind>
  void run_batch(std::string_view statement, const Rows& rows, Bind bind);
  // change_table over typed rows.
  template <class Row>
  void insert_rows(std::string_view statement, const std::vector<Row>& rows);
  Stmt prepare(std::string_view sql);
  [[noreturn]] void fail(std::string_view what);
  // A write may add rows a kept map read as empty has not seen.
  void forget_empty_maps();
  void clean_catalogue();

  sqlite3* conn_ = nullptr;
  std::filesystem::path path_;
  bool plan_clean_up_ = false;
  std::unique_ptr<HeldCatalogue> held_;
  std::unique_ptr<CatalogueWrites> catalogue_writes_;

  // Kept maps: read at first use and kept for the object's life. One read
  // as empty is read again after the next write; between the clean-up and
  // write_database nothing writes, so the merge reads each at most once.
  std::optional<std::unordered_set<std::string>> documents_;
  std::optional<IdMap> barcodes_;
  std::optional<std::unordered_map<std::int64_t, StoredItem>> items_;
  std::optional<std::unordered_map<std::int64_t, json>> packages_;
  std::optional<IdMap> serials_;
  std::optional<IdMap> cells_;
};

}  // namespace hs
