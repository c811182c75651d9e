// The merge of the accounting side's data into a cleaned handheld database
// copy: goods (items, packages), serial numbers, device users, storage
// cells and new documents with their planned lines. prepare_goods gathers
// every code the data names into the goods map, build_db_records decides
// what is new or changed and draws the fresh ids, write_database writes
// the result through DB. Owns the goods map and the record sets; changes
// the incoming records it is given (codes filled in, goods records
// released), but for shared goods records, which it only reads. The thread
// of the synchronisation whose DB it works through.
//
// Errors: lookups that fail and batches the database refuses throw
// DatabaseError (batches written before stay committed).
#pragma once

#include "core/config.h"
#include "core/json_text.h"
#include "core/spilled_text.h"
#include "sync/dbo.h"
#include "sync/ordered_map.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hs {

inline constexpr std::string_view EMPTY_BARCODE = "EMPTYBARCODE";
inline constexpr std::string_view DEFAULT_DOCUMENT_TYPE = "podbor";
inline constexpr std::string_view EMPTY_ADDITIONAL = "{}";
inline constexpr bool DEFAULT_UPDATE_GOODS = false;
inline constexpr bool DEFAULT_INCREMENTAL = true;
// A plan this close to a whole number is that number: products such as
// 0.29 * 100 must not store 28.999999999999996.
inline constexpr double PLAN_WHOLE_TOLERANCE = 1e-9;

// Serial numbers planned for an item: serial -> its barcode id, empty
// while it has none.
using SerialIds = OrderedMap<std::string, std::optional<std::int64_t>>;

// What the goods data says of a code: the record's title ("" when absent),
// or the code; its additional text (JSON, message form); its components,
// null when there are none.
struct GoodsValues {
  json title;
  std::string additional;
  json package_list;
};

// A goods record made ready for several synchronisations (SharedGoods):
// its code and texts seen where those records keep them, its components
// (null when there are none) and a title that is not a text there too.
struct SharedGoodsRecord {
  bool record = false;    // an object: it makes an entry
  std::size_t hash = 0;   // the goods map's, of the code
  std::string_view code;
  RowTexts texts;
  const json* components = nullptr;
};

// A code's entry: its values are its own, or a view of a shared record,
// which outlives the map. Two pointers either way: a catalogue's map holds
// hundreds of thousands of entries, most of them views. Move-only.
class GoodsEntry {
 public:
  // What its new rows take: the title and the additional text.
  const RowTexts& texts() const { return own_ ? own_->texts : shared_ ? shared_->texts : none(); }
  json title() const { return texts().title_json(); }
  std::string_view additional() const { return texts().additional(); }
  const json& package_list() const {
    if (own_) return own_->values.package_list;
    return shared_ && shared_->components ? *shared_->components : *none().title_record;
  }

  GoodsEntry() = default;
  GoodsEntry(GoodsEntry&& other) noexcept = default;
  GoodsEntry& operator=(GoodsEntry&& other) noexcept = default;

  // Values of its own, in place of the view or those it had.
  void set(GoodsValues values) {
    if (!own_) own_ = std::make_unique<Own>();
    own_->values = std::move(values);
    own_->texts = RowTexts::of(&own_->values.title, {}, own_->values.additional);
    shared_ = nullptr;
  }
  void view(const SharedGoodsRecord& shared) {
    own_.reset();
    shared_ = &shared;
  }
  void clear() {
    own_.reset();
    shared_ = nullptr;
  }

  std::optional<std::int64_t> id;  // set when the database holds the code
  // False for a code only document lines name: the goods data does not
  // describe it, so a stored row of it is never updated from it.
  bool described = true;
  std::unique_ptr<SerialIds> serials;  // only when lines plan serials of it

 private:
  struct Own {
    GoodsValues values;
    RowTexts texts;  // views of `values`
  };
  // A null title and no additional text.
  static const RowTexts& none();

  const SharedGoodsRecord* shared_ = nullptr;
  std::unique_ptr<Own> own_;
};

// Code -> entry, in the order codes were first met: goods records first,
// then codes first named by document lines.
using GoodsMap = OrderedMap<std::string, GoodsEntry>;

struct MergeOptions {
  bool update_goods = DEFAULT_UPDATE_GOODS;
  bool handle_sn_without_barcode = DEFAULT_HANDLE_SN_WITHOUT_BARCODE;
};

// server.sync-format.update_goods (false when absent) and
// server.sync-format.handle_sn_without_barcode (true when absent), each
// counted by truthiness.
MergeOptions merge_options(const json& settings);

// server.sync-format.incremental (true when absent), counted by
// truthiness: the catalogue is written as its difference to what the copy
// holds (DB::plan_clean_up) rather than cleaned out and inserted again.
bool write_only_difference(const json& settings);

// Rows in the shapes of DB's writes.
struct RecordSets {
  CatalogueRows catalogue;             // new barcodes, items and packages: views of the goods map
  json cells = json::array();          // [id, title, additional]
  json users = json::array();          // [id, code, title, null]
  json altered_users = json::array();  // [id, code, title, null]
  json docs = json::array();           // [id, type, title, additional]
  json docdetails = json::array();     // [document id, barcode id, cell id, plan, additional]
  OrderedMap<std::int64_t, ItemUpdate> items_update;
  // Package barcode id -> components {barcode, quantity, id, itemId}.
  OrderedMap<std::int64_t, json> packages_update;
};

// The document key "type|title" an incoming document will have once
// written; nothing for a document without a title, which is never present.
std::optional<std::string> document_key(const json& document);

// The goods map of the goods records and of the codes the lines of the
// documents not yet in `db` name. Prints "GOODS --> [device] {goods}" on
// the console before `db` is asked. The goods records are consumed (each is released once
// its entry is made, `goods` is left empty): at full scale they are the
// largest record of a synchronisation. Lines without a code get theirs.
GoodsMap prepare_goods(DB& db, json&& goods, json& orders_in, const MergeOptions& options);
// The console line "GOODS --> [device] [{record}, ...]" of the goods
// records, each in its compact text, made printable. It is made in pieces
// on several threads and written without being joined: at full scale it is
// tens of megabytes. A line kept for many prints may be moved into a file
// (`spilled`, the pieces then empty).
struct GoodsLine {
  std::vector<std::string> pieces;
  std::shared_ptr<const SpilledText> spilled;
  std::string text() const;
};
GoodsLine goods_line(const json& goods);

// What prepare_goods makes of the goods records alone, before the copy is
// read: their entries without the ids the copy holds, and their goods line.
struct GoodsAhead {
  GoodsMap map;
  GoodsLine line;
};

// That part started on threads of its own, so that the synchronisation
// takes the closed documents out and plans the clean-up meanwhile (neither
// touches the goods); made on the taker's thread when no thread can be
// started. The records are consumed as prepare_goods consumes them, and
// the line made in the same pass.
std::future<GoodsAhead> goods_ahead(json&& goods);

// The same over records that synchronisations running at the same time
// share, which are only read and must outlive the future. The line is
// left empty: theirs is made once for all (goods_line).
std::future<GoodsAhead> goods_ahead(const json& goods);
// What a goods record gives its entry, worked out apart from the map.
struct GoodsFields {
  bool record = false;  // an object: it makes an entry
  std::string code;
  std::size_t hash = 0;  // the goods map's, of the code
  GoodsValues values;
};

// The goods file's records made ready once for all the synchronisations
// that read it at the same time: each record, in record order, its texts
// kept together in blocks rather than as strings and records of their own
// (a goods file holds hundreds of thousands), and their goods line, which
// waits between prints in a file when it can. Read-only once made: any
// thread.
struct SharedGoods {
  bool list = false;  // the file held a list of records
  std::vector<SharedGoodsRecord> records;
  std::shared_ptr<const GoodsLine> line;

  SharedGoods();
  SharedGoods(SharedGoods&&) noexcept;
  SharedGoods& operator=(SharedGoods&&) noexcept;
  ~SharedGoods();

  // What the records view: their bytes, and the titles and components
  // kept as records. Internal to the making.
  struct Storage;
  std::unique_ptr<Storage> storage;
};

// Made from the records held compact (core/json_text.h), in parts on
// several threads, each record made a record of its own only while its
// fields and its part of the line are taken; the list is consumed, the
// memory of the records made given back as the making goes on. The line
// goes into a file in `spill_folder` when one is given and takes it
// (core/spilled_text.h).
SharedGoods shared_goods(JsonList&& goods, const std::filesystem::path& spill_folder = {});

// The goods map of such records as goods_ahead makes it of the records
// themselves (the line left empty). Its entries view the records' titles,
// additional texts and components, which are not copied: `goods` must
// outlive the map and the record sets built on it, unchanged.
std::future<GoodsAhead> goods_ahead(const SharedGoods& goods);

// prepare_goods from the entries made ahead, printing `line`.
GoodsMap prepare_goods(DB& db, GoodsMap&& records, const GoodsLine& line, json& orders_in,
                       const MergeOptions& options);
// The same with a line the console writer may keep until it prints it:
// the synchronisation goes on meanwhile (see console_line).
GoodsMap prepare_goods(DB& db, GoodsMap&& records, std::shared_ptr<const GoodsLine> line, json& orders_in,
                       const MergeOptions& options);

// prepare_goods over shared records, with their line made beforehand
// (goods_line(goods)).
GoodsMap prepare_goods(DB& db, const json& goods, const GoodsLine& line, json& orders_in, const MergeOptions& options);

// Lets go of a goods map, its entries' texts in parts on several threads:
// at full scale hundreds of thousands of them.
void release_in_parts(GoodsMap&& goods);

// The unknown-item entry (title = the code, additional "{}", no id) for a
// present code that has no entry; the code's entry, or nullptr when the
// code is empty.
GoodsEntry* add_unknown_item(const json& code, GoodsMap& goods);

// Decides every row to write and draws its id. `goods` must come from
// prepare_goods with the same orders; its entries get their ids. The new
// catalogue rows view the entries' codes, titles, additional texts and
// components: `goods` must outlive the record sets' catalogue, unchanged.
// `multiplicator` is 10 to the power of the handheld precision.
RecordSets build_db_records(DB& db, GoodsMap& goods, const json& orders_in, const json& users, const json& cells,
                            std::int64_t multiplicator, const MergeOptions& options);

// The stored form of a line's planned quantity: `quantity` (a number or a
// text holding one; 0 when null) times `multiplicator`.
json plan_quantity(const json& quantity, std::int64_t multiplicator);

// Writes the record sets: item updates, package updates, new barcodes,
// items and packages (as the difference to the copy when its clean-up was
// planned), cells and users, new documents and lines, altered users.
void write_database(DB& db, const RecordSets& sets);

}  // namespace hs
