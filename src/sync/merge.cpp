#include "sync/merge.h"

#include "core/log.h"
#include "core/thread.h"
#include "sync/gs1.h"
#include "sync/id_sequence.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hs {

namespace {

// Missing and null members alike take their defaults.
const json* given(const json& record, std::string_view key) {
  const json* value = member(record, key);
  return value && !value->is_null() ? value : nullptr;
}

bool present(const json& record, std::string_view key) {
  const json* value = member(record, key);
  return value && truthy(*value);
}

const json& list_of(const json& record, std::string_view key) {
  static const json NONE = json::array();
  const json* value = member(record, key);
  return value && value->is_array() ? *value : NONE;
}

std::string additional_text(const json& record, std::string_view fallback) {
  const json* value = given(record, "additional");
  return value ? message_text(*value) : std::string(fallback);
}

// A serial's place in DB's serials map: the item code and the serial.
std::string serial_key(const std::string& code, const std::string& sn) { return code + "|" + sn; }

// Goods lists are worked on in windows of records, each cut into parts of
// at most this many records on several threads; a window's results are
// used, in record order, on the calling thread while the threads make the
// next window's, so at most two windows' are held at a time. `work` gets
// a slot of its own among 2 * parallel_parts_max(); `after` the window's
// first slot and its count of parts.
constexpr std::size_t GOODS_PART = 8192;
// The first window's parts are this small and each next window twice the
// last, up to the whole: the calling thread starts on the first results
// soon, and the threads keep just ahead of it. A short last window is cut
// into parts no smaller than these, so that it too is shared out.
constexpr std::size_t GOODS_PART_LEAST = 1024;

std::size_t goods_window() { return parallel_parts_max() * GOODS_PART; }

template <class Work, class After>
void over_goods(std::size_t size, Work work, After after) {
  const std::size_t parts_max = parallel_parts_max();
  const std::size_t window = goods_window();
  struct Window {
    std::size_t start = 0, end = 0, parts = 0, first_slot = 0;
    // A part's failure ends the whole on the calling thread, as it would
    // have without the threads, once the windows before it are used.
    std::vector<std::exception_ptr> failed;
  };
  auto make = [&](std::size_t start, std::size_t index) {
    Window w;
    w.start = start;
    const std::size_t ramp = parts_max * GOODS_PART_LEAST << std::min<std::size_t>(index, 16);
    w.end = std::min(size, start + std::min(window, ramp));
    w.parts = std::clamp<std::size_t>((w.end - start + GOODS_PART_LEAST - 1) / GOODS_PART_LEAST, 1, parts_max);
    w.first_slot = (index % 2) * parts_max;
    w.failed.resize(w.parts);
    return w;
  };
  auto part = [&](Window& w, std::size_t p) {
    const std::size_t n = w.end - w.start;
    try {
      work(w.start + n * p / w.parts, w.start + n * (p + 1) / w.parts, w.first_slot + p);
    } catch (...) {
      w.failed[p] = std::current_exception();
    }
  };
  if (size == 0) return;
  Window current = make(0, 0);
  run_in_parts(current.parts, [&](std::size_t p) { part(current, p); });
  for (std::size_t index = 1;; ++index) {
    for (const auto& e : current.failed)
      if (e) std::rethrow_exception(e);
    if (current.end == size) {
      after(current.start, current.end, current.first_slot, current.parts);
      return;
    }
    Window next = make(current.end, index);
    {
      std::vector<std::jthread> threads;
      threads.reserve(next.parts);
      for (std::size_t p = 0; p < next.parts; ++p) {
        try {
          threads.emplace_back([&, p] { part(next, p); });
        } catch (const std::system_error&) {
          part(next, p);  // slower, not different
        }
      }
      after(current.start, current.end, current.first_slot, current.parts);
    }
    current = std::move(next);
  }
}

// Record `i` of the goods line, after its separator: its compact text, made
// printable.
void append_line_text(std::string& text, const json& record, std::size_t i) {
  if (i > 0) text += ", ";
  const std::size_t from = text.size();
  append_compact_text(text, record);
  make_printable(text, from);
}

}  // namespace

std::string GoodsLine::text() const {
  std::string line;
  for (const std::string& piece : pieces) line += piece;
  return line;
}

GoodsLine goods_line(const json& goods) {
  GoodsLine line;
  line.pieces.emplace_back("GOODS --> [device] [");
  std::vector<std::string> texts(2 * parallel_parts_max());
  over_goods(
      goods.size(),
      [&](std::size_t begin, std::size_t end, std::size_t slot) {
        for (std::size_t i = begin; i < end; ++i) append_line_text(texts[slot], goods[i], i);
      },
      [&](std::size_t, std::size_t, std::size_t first, std::size_t parts) {
        for (std::size_t p = first; p < first + parts; ++p) line.pieces.push_back(std::exchange(texts[p], {}));
      });
  line.pieces.emplace_back("]");
  return line;
}

namespace {

// What a goods record gives its entry, worked out apart from the map.
struct GoodsFields {
  bool record = false;  // an object: it makes an entry
  std::string code;
  std::size_t hash = 0;  // the goods map's, of the code
  json title;
  std::string additional;
  json components;
};

// The fields every goods record gives alike: its code and the additional
// text it has when it names none.
GoodsFields code_fields(const json& record) {
  GoodsFields f;
  f.record = true;
  const json* barcode = member(record, "barcode");
  f.code = barcode && truthy(*barcode) ? *stored_text(*barcode) : std::string(EMPTY_BARCODE);
  f.additional = EMPTY_ADDITIONAL;
  f.hash = GoodsMap::hash_of(f.code);
  return f;
}

// Takes the record's fields out and releases what is left of it.
GoodsFields goods_fields(json& record) {
  if (!record.is_object()) return {};
  GoodsFields f = code_fields(record);
  if (auto it = record.find("additional"); it != record.end()) {
    if (it->is_object()) {
      if (auto list = it->find("_package_list"); list != it->end()) {
        if (list->is_array() && !list->empty()) f.components = std::move(*list);
        it->erase("_package_list");
      }
    }
    if (truthy(*it)) f.additional = message_text(*it);
  }
  json* title = record.contains("title") ? &record["title"] : nullptr;
  f.title = title && !title->is_null() ? std::move(*title) : json("");
  record = nullptr;
  return f;
}

// The same from a shared record, which stays as it is.
GoodsFields shared_goods_fields(const json& record) {
  if (!record.is_object()) return {};
  GoodsFields f = code_fields(record);
  if (auto it = record.find("additional"); it != record.end()) {
    // The components are the package's rows, not part of its additional text.
    auto list = it->is_object() ? it->find("_package_list") : it->end();
    if (it->is_object() && list != it->end()) {
      if (list->is_array() && !list->empty()) f.components = *list;
      json rest = json::object();
      for (auto member = it->begin(); member != it->end(); ++member)
        if (member != list) rest[member.key()] = member.value();
      if (truthy(rest)) f.additional = message_text(rest);
    } else if (truthy(*it)) {
      f.additional = message_text(*it);
    }
  }
  const json* title = member(record, "title");
  f.title = title && !title->is_null() ? *title : json("");
  return f;
}

// How many records ahead the goods map's index is asked for the slots of
// their codes: about as many as the memory serves at once. Their fields,
// which another core has just written, are asked for as far again ahead.
constexpr std::size_t GOODS_PREFETCH = 16;

// The fields of the records of two windows, in a ring: record i in slot
// i % size. A slot is raw memory until the part of its first record fills
// it, so the ring (tens of megabytes at full scale) is first touched on the
// parts' threads, not all at once on the thread that fills the map before
// any part may start. A part that fails leaves its slots as they were.
class FieldRing {
 public:
  explicit FieldRing(std::size_t size)
      : size_(size), slots_(std::allocator<GoodsFields>().allocate(size)), made_(new char[size]()) {}
  ~FieldRing() {
    for (std::size_t k = 0; k < size_; ++k)
      if (made_[k]) std::destroy_at(slots_ + k);
    std::allocator<GoodsFields>().deallocate(slots_, size_);
  }
  FieldRing(const FieldRing&) = delete;
  FieldRing& operator=(const FieldRing&) = delete;

  // From the parts' threads, each for records of its own.
  void put(std::size_t i, GoodsFields&& fields) {
    const std::size_t k = i % size_;
    if (made_[k]) {
      slots_[k] = std::move(fields);
    } else {
      std::construct_at(slots_ + k, std::move(fields));
      made_[k] = 1;
    }
  }
  // Record i's fields, once its part has put them.
  GoodsFields& operator[](std::size_t i) { return slots_[i % size_]; }
  void prefetch(std::size_t i) const {
    const char* at = reinterpret_cast<const char*>(slots_ + i % size_);
    __builtin_prefetch(at);
    __builtin_prefetch(at + sizeof(GoodsFields) - 1);
  }

 private:
  std::size_t size_;
  GoodsFields* slots_;
  std::unique_ptr<char[]> made_;
};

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
    if (!entry.package_list.empty()) {
      for (const auto& component : entry.package_list) {
        const GoodsEntry* item = component_entry(component);
        if (!item) continue;
        if (item->id)
          new_packages_.push_back({pack_ids_.next(), id, *item->id, component_quantity(component)});
        else
          pending.push_back({id, item, component_quantity(component)});
      }
      new_barcodes_.push_back({id, code, &entry.title, &entry.additional});
    } else {
      new_items_.push_back({id, code, &entry.title, &entry.additional});
      new_packages_.push_back({pack_ids_.next(), id, id, &ONE_PIECE});
      new_barcodes_.push_back({id, code, nullptr, nullptr});
    }
  }

  void update_stored(GoodsEntry& entry, std::vector<PendingComponent>& pending) {
    std::int64_t id = *entry.id;
    bool package = !entry.package_list.empty();
    if (db_.is_outdated_item(id, json{{"title", entry.title}, {"additional", entry.additional}}))
      sets_.items_update[id] = ItemUpdate{entry.title, entry.additional, package};
    if (!package || !db_.is_outdated_package(id, entry.package_list)) return;
    json list = json::array();
    for (const auto& component : entry.package_list) {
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
      new_barcodes_.push_back({*serial_id, sn, nullptr, nullptr});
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

void release_in_parts(GoodsMap&& goods) {
  GoodsMap gone = std::move(goods);
  const std::size_t parts = std::clamp<std::size_t>(gone.size() / GOODS_PART, 1, parallel_parts_max());
  if (parts == 1) return;
  run_in_parts(parts, [&](std::size_t p) {
    for (std::size_t i = gone.size() * p / parts, end = gone.size() * (p + 1) / parts; i < end; ++i) {
      GoodsEntry& entry = gone.at_position(i).second;
      entry.title = nullptr;
      entry.additional = std::string();
      entry.package_list = nullptr;
      entry.serials.reset();
    }
  });
}

GoodsEntry* add_unknown_item(const json& code, GoodsMap& goods) {
  if (!truthy(code)) return nullptr;
  std::string text = *stored_text(code);
  if (GoodsEntry* entry = goods.find(text)) return entry;
  GoodsEntry& entry = goods[text];
  entry.title = text;
  entry.additional = EMPTY_ADDITIONAL;
  entry.described = false;
  return &entry;
}

namespace {

// The entries of the goods records, in record order, without their stored
// ids; with `release` (the same records, the caller's to give up) each
// record goes once its fields are taken. With `line`, the records' goods
// line is made in the same pass, before a record goes.
GoodsMap records_map(const json& goods, json* release, GoodsLine* line) {
  GoodsMap map;
  map.reserve(goods.size());
  std::vector<std::string> texts;
  if (line) {
    line->pieces.emplace_back("GOODS --> [device] [");
    texts.resize(2 * parallel_parts_max());
  }
  if (!goods.empty()) {
    // Two windows' fields: no two windows in a row are longer.
    FieldRing fields(std::min(goods.size(), 2 * goods_window()));
    over_goods(
        goods.size(),
        [&](std::size_t begin, std::size_t end, std::size_t slot) {
          for (std::size_t i = begin; i < end; ++i) {
            if (line) append_line_text(texts[slot], goods[i], i);
            fields.put(i, release ? goods_fields((*release)[i]) : shared_goods_fields(goods[i]));
          }
        },
        // In record order: a code met again keeps its place and takes the
        // later record's fields. The codes come hashed, and the index is
        // asked for their slots a few records ahead.
        [&](std::size_t start, std::size_t end, std::size_t first, std::size_t parts) {
          if (line)
            for (std::size_t p = first; p < first + parts; ++p) line->pieces.push_back(std::exchange(texts[p], {}));
          for (std::size_t i = start; i < end; ++i) {
            if (i + 2 * GOODS_PREFETCH < end) fields.prefetch(i + 2 * GOODS_PREFETCH);
            if (i + GOODS_PREFETCH < end) {
              const GoodsFields& ahead = fields[i + GOODS_PREFETCH];
              if (ahead.record) map.prefetch(ahead.hash);
            }
            GoodsFields& f = fields[i];
            if (!f.record) continue;
            GoodsEntry& entry = *map.try_emplace_hashed(std::move(f.code), f.hash).first;
            entry.title = std::move(f.title);
            entry.additional = std::move(f.additional);
            entry.package_list = std::move(f.components);
            entry.described = true;
            // What is left of the fields (nothing, but for a record whose
            // code came again) goes when the slot takes a later window's.
          }
        });
  }
  if (release) *release = json::array();
  if (line) line->pieces.emplace_back("]");
  return map;
}

// The rest of prepare_goods over the records' entries: the ids the copy
// holds for their codes, then the codes the new documents' lines name.
GoodsMap complete_goods(DB& db, GoodsMap map, json& orders_in, const MergeOptions& options) {
  if (!map.empty()) {
    const IdMap& codes = db.barcodes();
    const std::size_t parts = std::clamp<std::size_t>(map.size() / GOODS_PART, 1, parallel_parts_max());
    run_in_parts(parts, [&](std::size_t p) {
      for (std::size_t i = map.size() * p / parts, end = map.size() * (p + 1) / parts; i < end; ++i) {
        auto& [code, entry] = map.at_position(i);
        entry.id = codes.find_text(code);
      }
    });
  }

  const auto& stored = db.documents();
  for (auto& document : orders_in) {
    if (!document.is_object()) continue;
    auto key = document_key(document);
    if (key && stored.count(*key)) continue;
    auto lines = document.find("list");
    if (lines == document.end() || !lines->is_array()) continue;
    for (auto& line : *lines) {
      if (!line.is_object()) continue;
      const bool has_sn = present(line, "sn");
      if (!present(line, "barcode")) {
        std::optional<std::string> code;
        if (has_sn && options.handle_sn_without_barcode) code = parse_sn(line["sn"]);
        line["barcode"] = code ? *code : std::string(EMPTY_BARCODE);
      }
      std::string code = *stored_text(line["barcode"]);
      GoodsEntry* entry = map.find(code);
      if (!entry) {
        entry = add_unknown_item(line["barcode"], map);
        // A code the database still holds keeps its rows and its id.
        entry->id = db.barcodes().find_text(code);
      }
      if (has_sn) {
        std::string sn = *stored_text(line["sn"]);
        if (!entry->serials) entry->serials = std::make_unique<SerialIds>();
        (*entry->serials)[sn] = db.serials().find_text(serial_key(code, sn));
      }
    }
  }
  return map;
}

}  // namespace

// The goods line is written whole, its pieces under one hold of the
// console, beside the logger's lines: synchronisations on other workers
// print theirs at the same time, and each line must stay one. Made here or
// ahead, it goes out before the map is given the copy's ids.
GoodsMap prepare_goods(DB& db, json&& goods, json& orders_in, const MergeOptions& options) {
  GoodsLine line;
  GoodsMap map = records_map(goods, &goods, &line);
  return prepare_goods(db, std::move(map), line, orders_in, options);
}

GoodsMap prepare_goods(DB& db, GoodsMap&& records, const GoodsLine& line, json& orders_in,
                       const MergeOptions& options) {
  console_line(line.pieces);
  return complete_goods(db, std::move(records), orders_in, options);
}

GoodsMap prepare_goods(DB& db, GoodsMap&& records, std::shared_ptr<const GoodsLine> line, json& orders_in,
                       const MergeOptions& options) {
  const std::vector<std::string>& pieces = line->pieces;
  console_line(std::shared_ptr<const std::vector<std::string>>(std::move(line), &pieces));
  return complete_goods(db, std::move(records), orders_in, options);
}

GoodsMap prepare_goods(DB& db, const json& goods, const GoodsLine& line, json& orders_in, const MergeOptions& options) {
  return prepare_goods(db, records_map(goods, nullptr, nullptr), line, orders_in, options);
}

std::future<GoodsAhead> goods_ahead(json&& goods) {
  return std::async(std::launch::async | std::launch::deferred, [goods = std::move(goods)]() mutable {
    GoodsAhead ahead;
    ahead.map = records_map(goods, &goods, &ahead.line);
    return ahead;
  });
}

std::future<GoodsAhead> goods_ahead(const json& goods) {
  return std::async(std::launch::async | std::launch::deferred,
                    [&goods] { return GoodsAhead{records_map(goods, nullptr, nullptr), {}}; });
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
