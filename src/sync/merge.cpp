// The merge's settings and its record sets: what is new or changed among
// the goods, the documents and their lines, the users and the cells, each
// new row with its fresh id; the planned quantities; and the writing of the
// sets through DB.
#include "sync/merge.h"

#include "core/log.h"
#include "sync/id_sequence.h"
#include "sync/merge_parts.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hs {

namespace {

using merging::given;
using merging::present;

const json& list_of(const json& record, std::string_view key) {
  static const json NONE = json::array();
  const json* value = member(record, key);
  return value && value->is_array() ? *value : NONE;
}

std::string additional_text(const json& record, std::string_view fallback) {
  const json* value = given(record, "additional");
  return value ? message_text(*value) : std::string(fallback);
}

// A number written as text: whole texts stay whole.
std::optional<json> number_from_text(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  std::int64_t whole = 0;
  auto [wp, wec] = std::from_chars(text.data(), end, whole);
  if (wec == std::errc() && wp == end) return json(whole);
  double real = 0;
  auto [rp, rec] = std::from_chars(text.data(), end, real, std::chars_format::fixed);
  if (rec != std::errc() || rp != end || !std::isfinite(real)) {
    auto [ep, eec] = std::from_chars(text.data(), end, real, std::chars_format::general);
    if (eec != std::errc() || ep != end || !std::isfinite(real)) return std::nullopt;
  }
  return json(real);
}

// A component of a package waiting for its item's id, which the item gets
// later in the goods map.
struct PendingComponent {
  std::int64_t package_id;
  const GoodsEntry* item;
  const json* quantity;  // what its row takes (component_quantity)
  // For a stored package being replaced: the place of the component in
  // its packages_update list.
  bool update = false;
  std::size_t position = 0;
};

// The quantity of the package rows of an item's own code and of a serial.
const json ONE_PIECE = 1;

class RecordSetBuilder {
 public:
  RecordSetBuilder(DB& db, GoodsMap& goods, std::int64_t multiplicator, const MergeOptions& options)
      : db_(db), goods_(goods), multiplicator_(multiplicator), options_(options),
        item_ids_(gimme_id(db.get_items_used_ids())),
        pack_ids_(gimme_id(db.get_packages_used_ids())),
        user_ids_(gimme_id(db.get_users_used_ids())) {}

  // The ids are drawn in map order, and the new rows made meanwhile.
  void goods() {
    std::vector<PendingComponent> pending;
    // Every code takes a row in each list at most once, but for packages.
    new_barcodes_.reserve(goods_.size());
    new_items_.reserve(goods_.size());
    new_packages_.reserve(goods_.size());
    for (auto& [code, entry] : goods_) {
      if (!entry.id) add_new(code, entry, pending);
      else if (options_.update_goods && entry.described) update_stored(entry, pending);
      add_serials(entry);
    }
    // Components whose item came later in the map than their package: the
    // item has its id only now.
    for (PendingComponent& p : pending) {
      std::int64_t id = pack_ids_.next();
      if (p.update) {
        json& component = (*sets_.packages_update.find(p.package_id))[p.position];
        component["id"] = id;
        component["itemId"] = *p.item->id;
      } else {
        new_packages_.push_back({id, p.package_id, *p.item->id, p.quantity});
      }
    }
    sets_.catalogue = CatalogueRows{std::move(new_barcodes_), std::move(new_items_), std::move(new_packages_)};
  }

  void documents(const json& orders_in) {
    doc_ids_.emplace(gimme_id(db_.get_docs_used_ids()));
    make_cell_ids();
    const auto& stored = db_.documents();
    for (const auto& document : orders_in) {
      if (!document.is_object()) continue;
      auto key = document_key(document);
      if (key && stored.count(*key)) continue;
      add_document(document);
    }
  }

  // One row per code in a synchronisation: the first record of a code
  // places it on a row (the stored row holding its code and title, which
  // stays as it is; else a stored row by code, else by title; else a new
  // one), and later records of that code only set that row's title, so the
  // last one wins. A stored row takes one code: a record that would take
  // over a row another code already holds gets a new row of its own, so no
  // code the records name is lost and none is written twice.
  void users(const json& records) {
    const auto stacked = db_.users_stacked();
    const IdMap by_code = db_.users_barcodes();
    const IdMap by_title = db_.users_titles();
    struct Placed {
      json* rows;         // the record set holding its row; null while the stored row is kept as it is
      std::size_t index;  // its row there
      std::int64_t id;    // the row's id
      std::string kept_title;  // the stored title, while kept
    };
    std::unordered_map<std::string, Placed> placed;  // code -> its row
    std::unordered_set<std::int64_t> taken;          // stored rows some code holds now
    // The last stored row holding the key that no code holds yet.
    auto free_row_with = [&](const std::string& key) -> std::optional<std::int64_t> {
      auto it = stacked.find(key);
      if (it == stacked.end()) return std::nullopt;
      for (auto id = it->second.rbegin(); id != it->second.rend(); ++id)
        if (!taken.count(*id)) return *id;
      return std::nullopt;
    };
    for (const auto& record : records) {
      if (!record.is_object() || !present(record, "barcode")) continue;
      const json& barcode = record["barcode"];
      std::string code = *stored_text(barcode);
      const json* title_member = given(record, "title");
      json title = title_member ? *title_member : json();
      std::optional<std::string> title_text = title_member ? stored_text(title) : std::nullopt;
      if (auto it = placed.find(code); it != placed.end()) {
        Placed& row = it->second;
        if (row.rows) {
          (*row.rows)[row.index][2] = std::move(title);
        } else if (!title_text || *title_text != row.kept_title) {
          row.rows = &sets_.altered_users;
          row.index = sets_.altered_users.size();
          sets_.altered_users.push_back(json::array({row.id, barcode, std::move(title), nullptr}));
        }
        continue;
      }
      if (title_text) {
        if (auto kept = free_row_with(code + "|" + *title_text)) {
          taken.insert(*kept);
          placed.emplace(code, Placed{nullptr, 0, *kept, *title_text});
          continue;
        }
      }
      std::optional<std::int64_t> target = by_code.find_text(code);
      if (!target) target = by_title.find(title);
      if (target && taken.insert(*target).second) {
        placed.emplace(code, Placed{&sets_.altered_users, sets_.altered_users.size(), *target, {}});
        sets_.altered_users.push_back(json::array({*target, barcode, std::move(title), nullptr}));
        continue;
      }
      std::int64_t id = user_ids_.next();
      placed.emplace(code, Placed{&sets_.users, sets_.users.size(), id, {}});
      sets_.users.push_back(json::array({id, barcode, std::move(title), nullptr}));
    }
  }

  void cells(const json& records) {
    make_cell_ids();
    for (const auto& record : records) {
      if (!record.is_object() || !record.contains("title")) continue;
      const json& title = record["title"];
      if (db_.cells().find(title)) continue;
      std::int64_t id = cell_ids_->next();
      const json* additional = member(record, "additional");
      sets_.cells.push_back(json::array({id, title, message_text(additional ? *additional : json())}));
      db_.cells(title, id);
    }
  }

  RecordSets take() { return std::move(sets_); }

 private:
  void add_new(const std::string& code, GoodsEntry& entry, std::vector<PendingComponent>& pending) {
    std::int64_t id = item_ids_.next();
    entry.id = id;
    if (!entry.package_list().empty()) {
      for (const auto& component : entry.package_list()) {
        const GoodsEntry* item = component_entry(component);
        if (!item) continue;
        if (item->id)
          new_packages_.push_back({pack_ids_.next(), id, *item->id, component_quantity(component)});
        else
          pending.push_back({id, item, component_quantity(component)});
      }
      new_barcodes_.push_back({id, code, &entry.texts()});
    } else {
      new_items_.push_back({id, code, &entry.texts()});
      new_packages_.push_back({pack_ids_.next(), id, id, &ONE_PIECE});
      new_barcodes_.push_back({id, code, nullptr});
    }
  }

  void update_stored(GoodsEntry& entry, std::vector<PendingComponent>& pending) {
    std::int64_t id = *entry.id;
    bool package = !entry.package_list().empty();
    if (db_.is_outdated_item(id, entry.title(), entry.additional()))
      sets_.items_update[id] = ItemUpdate{entry.title(), std::string(entry.additional()), package};
    if (!package || !db_.is_outdated_package(id, entry.package_list())) return;
    json list = json::array();
    for (const auto& component : entry.package_list()) {
      // A component row without an item would keep the clean-up from
      // removing any item at all.
      const GoodsEntry* item = component_entry(component);
      if (!item) continue;
      json row = component;
      if (item->id) {
        row["id"] = pack_ids_.next();
        row["itemId"] = *item->id;
      } else {
        pending.push_back({id, item, nullptr, true, list.size()});
      }
      list.push_back(std::move(row));
    }
    sets_.packages_update[id] = std::move(list);
  }

  void add_serials(GoodsEntry& entry) {
    if (!entry.serials) return;
    for (auto& [sn, serial_id] : *entry.serials) {
      if (serial_id) continue;
      serial_id = item_ids_.next();
      new_barcodes_.push_back({*serial_id, sn, nullptr});
      new_packages_.push_back({pack_ids_.next(), *serial_id, *entry.id, &ONE_PIECE});
    }
  }

  const GoodsEntry* component_entry(const json& component) const {
    const json* barcode = member(component, "barcode");
    if (!barcode || barcode->is_null()) return nullptr;
    return goods_.find(*stored_text(*barcode));
  }

  // New cells go past every id in CELLS as well as the cells map's ids:
  // titles met twice on a device leave ids the map does not show.
  void make_cell_ids() {
    if (cell_ids_) return;
    IdSet used = db_.get_cells_used_ids();
    IdSet mapped = db_.cells().ids();
    used.insert(used.end(), mapped.begin(), mapped.end());
    cell_ids_.emplace(gimme_id(std::move(used)));
  }

  void add_document(const json& document) {
    std::set<std::pair<std::string, std::optional<std::int64_t>>> zero_lines;
    std::int64_t doc_id = doc_ids_->next();
    const json* type = given(document, "type");
    const json* title = given(document, "title");
    sets_.docs.push_back(json::array({doc_id, type ? *type : json(DEFAULT_DOCUMENT_TYPE), title ? *title : json(doc_id),
                                      additional_text(document, EMPTY_ADDITIONAL)}));
    for (const auto& line : list_of(document, "list")) {
      if (!line.is_object()) continue;
      std::optional<std::int64_t> cell_id;
      if (present(line, "cell")) {
        const json& cell = line["cell"];
        cell_id = db_.cells().find(cell);
        if (!cell_id) {
          cell_id = cell_ids_->next();
          sets_.cells.push_back(json::array({*cell_id, cell, nullptr}));
          db_.cells(cell, *cell_id);
        }
      }
      json cell_value = cell_id ? json(*cell_id) : json();
      const json* barcode = given(line, "barcode");
      std::string code = barcode ? *stored_text(*barcode) : std::string(EMPTY_BARCODE);
      const GoodsEntry* entry = goods_.find(code);
      if (!entry) throw std::invalid_argument("goods map not prepared for code " + code);
      json plan = plan_quantity(member(line, "quantity") ? line["quantity"] : json(), multiplicator_);
      std::string line_additional = additional_text(line, "null");
      if (present(line, "sn")) {
        std::string sn = *stored_text(line["sn"]);
        const auto* serial_id = entry->serials ? entry->serials->find(sn) : nullptr;
        json serial = serial_id && *serial_id ? json(**serial_id) : json();
        sets_.docdetails.push_back(json::array({doc_id, serial, cell_value, plan, line_additional}));
        if (zero_lines.emplace(code, cell_id).second)
          sets_.docdetails.push_back(
              json::array({doc_id, entry->id ? *entry->id : 0, cell_value, 0, nullptr}));
      } else {
        sets_.docdetails.push_back(
            json::array({doc_id, entry->id ? json(*entry->id) : json(), cell_value, plan, line_additional}));
      }
    }
  }

  DB& db_;
  GoodsMap& goods_;
  std::int64_t multiplicator_;
  MergeOptions options_;
  IdSequence item_ids_, pack_ids_, user_ids_;
  std::optional<IdSequence> doc_ids_, cell_ids_;
  RecordSets sets_;
  // The new rows, in the order their ids are drawn: views of the entries'
  // codes, titles and additional texts and of their components.
  std::vector<BarcodeRow> new_barcodes_;
  std::vector<ItemRow> new_items_;
  std::vector<PackageRow> new_packages_;
};

}  // namespace

MergeOptions merge_options(const json& settings) {
  MergeOptions options;
  const json* update = member_path(settings, "server.sync-format.update_goods");
  options.update_goods = update ? truthy(*update) : DEFAULT_UPDATE_GOODS;
  const json* handle = member_path(settings, "server.sync-format.handle_sn_without_barcode");
  options.handle_sn_without_barcode = handle ? truthy(*handle) : DEFAULT_HANDLE_SN_WITHOUT_BARCODE;
  return options;
}

bool write_only_difference(const json& settings) {
  const json* incremental = member_path(settings, "server.sync-format.incremental");
  return incremental ? truthy(*incremental) : DEFAULT_INCREMENTAL;
}

std::optional<std::string> document_key(const json& document) {
  const json* title = given(document, "title");
  if (!title) return std::nullopt;
  const json* type = given(document, "type");
  return (type ? *stored_text(*type) : std::string(DEFAULT_DOCUMENT_TYPE)) + "|" + *stored_text(*title);
}

json plan_quantity(const json& quantity, std::int64_t multiplicator) {
  json value = quantity.is_null() ? json(0) : quantity;
  if (value.is_string()) {
    auto number = number_from_text(value.get_ref<const std::string&>());
    if (!number) {
      log_as(LogKind::warning, "Wrong quantity", message_text(quantity), "planned as 0");
      return 0;
    }
    value = *number;
  } else if (value.is_boolean()) {
    value = value.get<bool>() ? 1 : 0;
  } else if (!value.is_number()) {
    log_as(LogKind::warning, "Wrong quantity", message_text(quantity), "planned as 0");
    return 0;
  }
  if (!value.is_number_float()) return value.get<std::int64_t>() * multiplicator;
  double plan = value.get<double>() * static_cast<double>(multiplicator);
  double whole = std::round(plan);
  return std::fabs(plan - whole) < PLAN_WHOLE_TOLERANCE ? whole : plan;
}

RecordSets build_db_records(DB& db, GoodsMap& goods, const json& orders_in, const json& users, const json& cells,
                            std::int64_t multiplicator, const MergeOptions& options) {
  RecordSetBuilder builder(db, goods, multiplicator, options);
  if (!goods.empty()) {
    builder.goods();
    if (orders_in.is_array() && !orders_in.empty()) builder.documents(orders_in);
  }
  if (users.is_array() && !users.empty()) builder.users(users);
  if (cells.is_array() && !cells.empty()) builder.cells(cells);
  return builder.take();
}

void write_database(DB& db, const RecordSets& sets) {
  db.write_catalogue(sets.items_update, sets.packages_update, sets.catalogue);
  db.create_barcodes_items_packages({}, {}, {}, sets.cells, sets.users);
  db.create_docs_docdetails(sets.docs, sets.docdetails);
  db.alter_users(sets.altered_users);
}

}  // namespace hs
