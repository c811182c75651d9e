// The clean-up's catalogue steps over the held rows: what they would
// remove is marked, not removed.
#include "core/thread.h"
#include "sync/held_catalogue_parts.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_set>

namespace hs {

namespace held {
namespace {

// Rows [first, end) of part `part` of `parts`.
std::pair<std::size_t, std::size_t> part_of(std::size_t rows, std::size_t part, std::size_t parts) {
  return std::pair{rows * part / parts, rows * (part + 1) / parts};
}

// The lines' own barcodes; then, as the list's joins go (DOCDETAIL to
// BARCODES by id, to PACKAGES by barcodeId, to ITEMS by itemId, to
// BARCODES by code), every barcode holding the code of an item of one of
// them whose code is not that item's own. Codes compare as stored, byte
// by byte, a null equal to nothing.
void mark_barcodes(Table& b, const Table& p, const Table& i, const std::vector<InUsePart>& in_use, std::size_t parts) {
  bool null_in_use = false;
  for (const auto& part : in_use) null_in_use = null_in_use || part.null;
  const std::size_t code = b.position("barcode"), owner = p.position("barcodeId"), item = p.position("itemId"),
                    ext_id = i.position("extId");
  std::vector<char> on_line(b.rows(), 0);
  b.removed.assign(b.rows(), null_in_use ? 0 : 1);
  for (const auto& part : in_use)
    for (std::int64_t id : part.ids)
      if (auto row = b.row_of(id)) b.removed[*row] = 0, on_line[*row] = 1;
  // The item codes whose barcodes are in use, found in parts.
  std::vector<std::vector<Held>> found(parts);
  run_in_parts(parts, [&](std::size_t part) {
    for (auto [r, end] = part_of(p.rows(), part, parts); r < end; ++r) {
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
      found[part].push_back(ext);
    }
  });
  std::unordered_set<std::string_view> texts, blobs;
  for (const auto& list : found)
    for (const Held& ext : list) (ext.type == SQLITE_TEXT ? texts : blobs).insert(ext.view());
  if (!texts.empty() || !blobs.empty()) {
    const std::size_t barcode_parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), b.rows() / 16384));
    run_in_parts(barcode_parts, [&](std::size_t part) {
      for (auto [r, end] = part_of(b.rows(), part, barcode_parts); r < end; ++r) {
        const Held& v = b.cell(r, code);
        if (v.type == SQLITE_TEXT ? texts.count(v.view()) : v.type == SQLITE_BLOB && blobs.count(v.view()))
          b.removed[r] = 0;
      }
    });
  }
}

// The packages of the barcodes left; then the items of those packages.
void mark_packages_and_items(const Table& b, Table& p, Table& i, std::size_t parts) {
  const std::size_t owner = p.position("barcodeId"), item = p.position("itemId");
  const bool barcodes_left = std::find(b.removed.begin(), b.removed.end(), 0) != b.removed.end();
  p.removed.assign(p.rows(), 1);
  // Per part: whether a package is left, and whether one left has no item.
  std::vector<char> left(parts, 0), no_item(parts, 0);
  if (barcodes_left) {
    run_in_parts(parts, [&](std::size_t part) {
      for (auto [r, end] = part_of(p.rows(), part, parts); r < end; ++r) {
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
      for (auto [r, end] = part_of(p.rows(), part, parts); r < end; ++r) {
        const Held& v = p.cell(r, item);
        if (!p.removed[r] && v.type == SQLITE_INTEGER)
          if (auto row = i.row_of(v.integer())) std::atomic_ref<char>(i.removed[*row]).store(0, std::memory_order_relaxed);
      }
    });
  }
}

}  // namespace
}  // namespace held

// The clean-up's catalogue steps over the held rows, each "not in" judged
// as SQL judges it: an empty list removes every row; a list holding a null
// keeps every row its column never leaves null (row ids), and a null value
// is kept by any list but an empty one.
void HeldCatalogue::mark_removed(const std::vector<InUsePart>& in_use) {
  Table& b = *barcodes_;
  Table& p = *packages_;
  Table& i = *items_;
  // Each loop over the packages is shared out in parts: the rows they look
  // up are all over memory.
  const std::size_t parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), p.rows() / 16384));
  held::mark_barcodes(b, p, i, in_use, parts);
  held::mark_packages_and_items(b, p, i, parts);
}

}  // namespace hs
