// The goods map: the goods records' entries made in windows of parts on
// several threads (ahead of the copy's read, or at once), the goods line
// made in the same pass, then the ids the copy holds and the codes the new
// documents' lines name; and the map's release. Records shared by several
// synchronisations are made ready once (SharedGoods), their entries then
// only viewed.
#include "sync/merge.h"

#include "core/log.h"
#include "core/thread.h"
#include "sync/gs1.h"
#include "sync/held_values.h"
#include "sync/merge_parts.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace hs {

namespace {

using merging::present;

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

// A piece made into the line, no larger than its text: grown as it was
// written, a piece holds up to twice that, and the line is held while the
// synchronisations that print it run.
void take_piece(GoodsLine& line, std::string& piece) {
  line.pieces.push_back(std::exchange(piece, {}));
  line.pieces.back().shrink_to_fit();
}

// A line kept for many prints, its pieces written into a file as they are
// made when the folder takes one; in memory when it does not, or once the
// file takes no more.
class LineMaker {
 public:
  explicit LineMaker(const std::filesystem::path& folder) {
    if (!folder.empty()) file_.emplace(folder);
  }

  void take(std::string& piece) {
    if (!to_file(piece)) take_piece(line_, piece);
    piece = {};
  }
  void take(std::string_view piece) {
    if (!to_file(piece)) line_.pieces.emplace_back(piece);
  }

  GoodsLine made() {
    if (file_ && file_->ok()) line_.spilled = file_->finish();
    return std::move(line_);
  }

 private:
  bool to_file(std::string_view piece) {
    if (!file_ || !file_->ok()) return false;
    std::string written;
    if (file_->add(piece, written)) return true;
    line_.pieces.push_back(std::move(written));
    return false;
  }

  GoodsLine line_;
  std::optional<SpilledText::Writer> file_;
};

}  // namespace

std::string GoodsLine::text() const {
  if (spilled) return spilled->text();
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
        for (std::size_t p = first; p < first + parts; ++p) take_piece(line, texts[p]);
      });
  line.pieces.emplace_back("]");
  return line;
}

namespace {

// The fields every goods record gives alike: its code and the additional
// text it has when it names none.
GoodsFields code_fields(const json& record) {
  GoodsFields f;
  f.record = true;
  const json* barcode = member(record, "barcode");
  f.code = barcode && truthy(*barcode) ? *stored_text(*barcode) : std::string(EMPTY_BARCODE);
  f.values.additional = EMPTY_ADDITIONAL;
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
        if (list->is_array() && !list->empty()) f.values.package_list = std::move(*list);
        it->erase("_package_list");
      }
    }
    if (truthy(*it)) f.values.additional = message_text(*it);
  }
  json* title = record.contains("title") ? &record["title"] : nullptr;
  f.values.title = title && !title->is_null() ? std::move(*title) : json("");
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
      if (list->is_array() && !list->empty()) f.values.package_list = *list;
      json rest = json::object();
      for (auto member = it->begin(); member != it->end(); ++member)
        if (member != list) rest[member.key()] = member.value();
      if (truthy(rest)) f.values.additional = message_text(rest);
    } else if (truthy(*it)) {
      f.values.additional = message_text(*it);
    }
  }
  const json* title = member(record, "title");
  f.values.title = title && !title->is_null() ? *title : json("");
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

}  // namespace

const RowTexts& GoodsEntry::none() {
  static const json NONE;
  static const RowTexts TEXTS{&NONE};
  return TEXTS;
}

void release_in_parts(GoodsMap&& goods) {
  GoodsMap gone = std::move(goods);
  const std::size_t parts = std::clamp<std::size_t>(gone.size() / GOODS_PART, 1, parallel_parts_max());
  if (parts == 1) return;
  run_in_parts(parts, [&](std::size_t p) {
    for (std::size_t i = gone.size() * p / parts, end = gone.size() * (p + 1) / parts; i < end; ++i) {
      GoodsEntry& entry = gone.at_position(i).second;
      entry.clear();
      entry.serials.reset();
    }
  });
}

GoodsEntry* add_unknown_item(const json& code, GoodsMap& goods) {
  if (!truthy(code)) return nullptr;
  std::string text = *stored_text(code);
  if (GoodsEntry* entry = goods.find(text)) return entry;
  GoodsEntry& entry = goods[text];
  entry.set({text, std::string(EMPTY_ADDITIONAL), nullptr});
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
            for (std::size_t p = first; p < first + parts; ++p) take_piece(*line, texts[p]);
          for (std::size_t i = start; i < end; ++i) {
            if (i + 2 * GOODS_PREFETCH < end) fields.prefetch(i + 2 * GOODS_PREFETCH);
            if (i + GOODS_PREFETCH < end) {
              const GoodsFields& ahead = fields[i + GOODS_PREFETCH];
              if (ahead.record) map.prefetch(ahead.hash);
            }
            GoodsFields& f = fields[i];
            if (!f.record) continue;
            GoodsEntry& entry = *map.try_emplace_hashed(std::move(f.code), f.hash).first;
            entry.set(std::move(f.values));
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

// Over records made ready for several synchronisations: each entry views
// the record's values. In record order, one after another: nothing is left
// to work out.
GoodsMap records_map(const SharedGoods& goods) {
  GoodsMap map;
  const std::vector<SharedGoodsRecord>& records = goods.records;
  map.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + GOODS_PREFETCH < records.size() && records[i + GOODS_PREFETCH].record)
      map.prefetch(records[i + GOODS_PREFETCH].hash);
    const SharedGoodsRecord& r = records[i];
    if (!r.record) continue;
    GoodsEntry& entry = *map.try_emplace_hashed(std::string(r.code), r.hash).first;
    entry.view(r);
    entry.described = true;
  }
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
  if (line.spilled) console_line(line.spilled);
  else console_line(line.pieces);
  return complete_goods(db, std::move(records), orders_in, options);
}

GoodsMap prepare_goods(DB& db, GoodsMap&& records, std::shared_ptr<const GoodsLine> line, json& orders_in,
                       const MergeOptions& options) {
  if (line->spilled) {
    console_line(line->spilled);
  } else {
    const std::vector<std::string>& pieces = line->pieces;
    console_line(std::shared_ptr<const std::vector<std::string>>(std::move(line), &pieces));
  }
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

// Each slot of the making keeps its records' bytes and records apart: a
// slot is filled by one thread at a time.
struct SharedGoods::Storage {
  explicit Storage(std::size_t slots) : bytes(slots), records(slots) {}
  std::vector<held::Arena> bytes;
  std::vector<std::deque<json>> records;  // never moved once in place
};

SharedGoods::SharedGoods() = default;
SharedGoods::SharedGoods(SharedGoods&&) noexcept = default;
SharedGoods& SharedGoods::operator=(SharedGoods&&) noexcept = default;
SharedGoods::~SharedGoods() = default;

namespace {

std::string_view kept(held::Arena& bytes, std::string_view text) {
  return {bytes.keep(text.data(), text.size()), text.size()};
}

// A record's fields as a shared record viewing `bytes` and `records`.
SharedGoodsRecord shared_record(GoodsFields&& f, held::Arena& bytes, std::deque<json>& records) {
  SharedGoodsRecord r;
  if (!f.record) return r;
  r.record = true;
  r.hash = f.hash;
  r.code = kept(bytes, f.code);
  const std::string_view additional = kept(bytes, f.values.additional);
  if (f.values.title.is_string())
    r.texts = RowTexts::of(nullptr, kept(bytes, f.values.title.get_ref<const std::string&>()), additional);
  else
    r.texts = RowTexts::of(&records.emplace_back(std::move(f.values.title)), {}, additional);
  if (!f.values.package_list.is_null()) r.components = &records.emplace_back(std::move(f.values.package_list));
  return r;
}

}  // namespace

SharedGoods shared_goods(JsonList&& goods, const std::filesystem::path& spill_folder) {
  SharedGoods shared;
  shared.list = goods.is_list();
  shared.records.resize(goods.size());
  LineMaker line(spill_folder);
  line.take("GOODS --> [device] [");
  std::vector<std::string> texts(2 * parallel_parts_max());
  shared.storage = std::make_unique<SharedGoods::Storage>(texts.size());
  SharedGoods::Storage& storage = *shared.storage;
  over_goods(
      goods.size(),
      [&](std::size_t begin, std::size_t end, std::size_t slot) {
        for (std::size_t i = begin; i < end; ++i) {
          json record = goods.item(i);
          append_line_text(texts[slot], record, i);
          shared.records[i] = shared_record(goods_fields(record), storage.bytes[slot], storage.records[slot]);
        }
      },
      // The records up to the window's end are made: their part of the
      // list goes while the next window's are made.
      [&](std::size_t, std::size_t end, std::size_t first, std::size_t parts) {
        for (std::size_t p = first; p < first + parts; ++p) line.take(texts[p]);
        goods.forget_items_before(end);
      });
  line.take("]");
  shared.line = std::make_shared<const GoodsLine>(line.made());
  return shared;
}

std::future<GoodsAhead> goods_ahead(const SharedGoods& goods) {
  return std::async(std::launch::async | std::launch::deferred,
                    [&goods] { return GoodsAhead{records_map(goods), {}}; });
}

std::future<GoodsAhead> goods_ahead(const json& goods) {
  return std::async(std::launch::async | std::launch::deferred,
                    [&goods] { return GoodsAhead{records_map(goods, nullptr, nullptr), {}}; });
}

}  // namespace hs
