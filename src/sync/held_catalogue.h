// The catalogue of a handheld database copy (BARCODES, ITEMS, PACKAGES)
// read whole, with the rows the clean-up would remove marked instead of
// removed. It answers the merge's lookups as the cleaned copy would, and
// writes the merge's result as the difference between the content the
// clean-up and the merge would leave and what the copy holds: a device
// that synchronises the same catalogue again gets next to nothing written.
// Owned by DB for one synchronisation. The read runs on a few connections
// of its own on short-lived threads, and the clean-up's marking in parts
// on such threads; everything else on the thread of the DB.
//
// Errors: the read throws DatabaseError when a query fails; the write
// throws DatabaseError for a batch the database refuses (that table's
// batch rolled back, the tables written before stay committed).
#pragma once

#include "core/json_text.h"
#include "sync/dbo.h"
#include "sync/ordered_map.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace hs {

// What the difference came to in one table.
struct TableWrites {
  std::size_t deleted = 0;
  std::size_t updated = 0;
  std::size_t inserted = 0;
  // The table was emptied and written again in id order, because that
  // costs less than changing most of its rows one by one: `rows` rows.
  bool rewritten = false;
  std::size_t rows = 0;  // row writes made
};

struct CatalogueWrites {
  TableWrites barcodes, items, packages;
};

class HeldCatalogue {
 public:
  // Reads the copy at `path` after the clean-up's document steps have been
  // committed. Nullptr when the copy's schema lets the two ways of writing
  // differ (its catalogue rows not keyed by an INTEGER PRIMARY KEY id,
  // codes compared other than byte by byte, triggers); the caller then
  // cleans and writes in full. Throws DatabaseError when a read fails.
  static std::unique_ptr<HeldCatalogue> read(const std::filesystem::path& path);

  ~HeldCatalogue();
  HeldCatalogue(const HeldCatalogue&) = delete;
  HeldCatalogue& operator=(const HeldCatalogue&) = delete;

  // The merge's lookups, over the rows the clean-up leaves, with the
  // meaning of DB's lookups of the same names.
  IdMap barcodes() const;
  std::unordered_map<std::int64_t, StoredItem> items() const;
  // DB::is_outdated_item's answer for a title and an additional text,
  // read in the held row itself: a full catalogue's items never go into
  // records for it.
  bool is_outdated_item(std::int64_t id, const json& title, std::string_view additional) const;
  std::unordered_map<std::int64_t, json> packages() const;
  IdMap serials() const;
  IdSet items_used_ids() const;
  IdSet packages_used_ids() const;

  // Writes what the clean-up's catalogue steps, update_items,
  // update_packages and the inserts of `rows` would leave, as its
  // difference to the held rows: one batch per table, each committed on
  // its own. False, with nothing written, when the rows are not all new
  // rows with ids of their own (the full writes then raise what the
  // database says of them). The held rows are let go as their tables are
  // written: nothing is asked of the object afterwards.
  bool write_difference(sqlite3* conn, const OrderedMap<std::int64_t, ItemUpdate>& items_update,
                        const OrderedMap<std::int64_t, json>& packages_update, const CatalogueRows& rows,
                        CatalogueWrites& writes);

  struct Table;
  struct InUsePart;

 private:
  HeldCatalogue();
  void mark_removed(const std::vector<InUsePart>& in_use);
  std::unique_ptr<Table> barcodes_, items_, packages_;
  // The columns is_outdated_item reads, found once.
  std::size_t item_title_ = 0, item_additional_ = 0;
};

}  // namespace hs
