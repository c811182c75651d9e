// The held catalogue itself: its tables' lookup by id, and the merge's
// lookups answered from the rows the clean-up leaves.
#include "sync/held_catalogue.h"

#include "sync/held_catalogue_parts.h"

#include <algorithm>
#include <map>

namespace hs {

using held::Held;
using held::held_json;
using held::same_held;

std::size_t HeldCatalogue::Table::position(std::string_view column) const {
  std::string wanted = held::upper(column);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (held::upper(columns[i].name) == wanted) return i;
  return columns.size();
}

void HeldCatalogue::Table::index() {
  std::int64_t top = ids.empty() ? 0 : ids.back();
  if (!ids.empty() && ids.front() >= 0 && static_cast<std::uint64_t>(top) < 4 * ids.size() + 1024) {
    dense.assign(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t r = 0; r < ids.size(); ++r) dense[static_cast<std::size_t>(ids[r])] = static_cast<std::int32_t>(r + 1);
  } else {
    for (std::size_t r = 0; r < ids.size(); ++r) sparse.emplace(ids[r], r);
  }
}

HeldCatalogue::HeldCatalogue()
    : barcodes_(std::make_unique<Table>()), items_(std::make_unique<Table>()), packages_(std::make_unique<Table>()) {
  barcodes_->name = "BARCODES";
  items_->name = "ITEMS";
  packages_->name = "PACKAGES";
}

HeldCatalogue::~HeldCatalogue() = default;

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

namespace {

// Whether held_json(h) == v, without making the record.
bool equals_held(const json& v, const Held& h) {
  switch (h.type) {
    case SQLITE_INTEGER: return v == json(h.integer());
    case SQLITE_FLOAT: return v == json(h.real());
    case SQLITE_NULL: return v.is_null();
    default: return v.is_string() && v.get_ref<const std::string&>() == h.view();
  }
}

}  // namespace

bool HeldCatalogue::is_outdated_item(std::int64_t id, const json& title, std::string_view additional) const {
  const Table& t = *items_;
  const std::optional<std::size_t> row = t.kept_row(id);
  // No row: what is stored reads as null, which no text is.
  if (!row) return true;
  const Held stored_additional = t.cell(*row, item_additional_);
  return !equals_held(title, t.cell(*row, item_title_)) || !stored_additional.is_text() ||
         stored_additional.view() != additional;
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

}  // namespace hs
