// The values and rows of the database copy apart from any connection: the
// stored text of a value and the IdMap lookup keyed by it, the binding of
// record values and of the merge's typed rows, those rows' values and
// records, and the comparison of lists of records the package check uses.
#include "sync/dbo.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hs {

// Binds without copying: the row outlives the step that reads it.
int bind_json_value(sqlite3_stmt* stmt, int i, const json& value) {
  switch (value.type()) {
    case json::value_t::null: return sqlite3_bind_null(stmt, i);
    case json::value_t::boolean: return sqlite3_bind_int64(stmt, i, value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer: return sqlite3_bind_int64(stmt, i, value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return sqlite3_bind_double(stmt, i, static_cast<double>(u));
      return sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(u));
    }
    case json::value_t::number_float: return sqlite3_bind_double(stmt, i, value.get<double>());
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    default: {
      std::string text = message_text(value);
      return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

int bind_row_value(sqlite3_stmt* stmt, int i, const RowValue& value) {
  switch (value.kind) {
    case RowValue::Kind::integer: return sqlite3_bind_int64(stmt, i, value.integer);
    case RowValue::Kind::text:
      return sqlite3_bind_text64(stmt, i, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
    case RowValue::Kind::record: return bind_json_value(stmt, i, *value.record);
    default: return sqlite3_bind_null(stmt, i);
  }
}

RowValue BarcodeRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(code);
    case 2: return RowValue::of(std::int64_t{0});
    case 3: return texts ? texts->title() : RowValue{};
    default: return texts ? RowValue::of(texts->additional()) : RowValue{};
  }
}

RowValue ItemRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(code);
    case 2: return texts->title();
    default: return RowValue::of(texts->additional());
  }
}

RowValue PackageRow::operator[](std::size_t k) const {
  switch (k) {
    case 0: return RowValue::of(id);
    case 1: return RowValue::of(barcode_id);
    case 2: return RowValue::of(item_id);
    default: return RowValue::of(*quantity);
  }
}

const json* component_quantity(const json& component) {
  static const json NO_QUANTITY = 0;
  const json* quantity = member(component, "quantity");
  return quantity && !quantity->is_null() ? quantity : &NO_QUANTITY;
}

RowTexts RowTexts::of(const json* title_record, std::string_view title_bytes, std::string_view additional) {
  auto size = [](std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("a goods text of " + std::to_string(text.size()) + " bytes");
    return static_cast<std::uint32_t>(text.size());
  };
  return {title_record, title_bytes.data(), additional.data(), size(title_bytes), size(additional)};
}

void to_json(json& out, const BarcodeRow& row) {
  out = json::array({row.id, row.code, 0, row.texts ? row.texts->title_json() : json(),
                     row.texts ? json(row.texts->additional()) : json()});
}

void to_json(json& out, const ItemRow& row) {
  out = json::array({row.id, row.code, row.texts->title_json(), row.texts->additional()});
}

void to_json(json& out, const PackageRow& row) {
  out = json::array({row.id, row.barcode_id, row.item_id, *row.quantity});
}

namespace {

// Member equality for listOfDictsEquality: records match whatever the order
// of their members (the stored and the incoming side build them apart).
bool values_equal(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !values_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!values_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::optional<std::string> stored_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: return number_text(value.get<double>());
    default: return message_text(value);
  }
}

std::optional<std::int64_t> IdMap::find(const json& value) const {
  if (value.is_null()) return null_id_;
  if (value.is_string()) return find_text(value.get_ref<const std::string&>());
  return find_text(*stored_text(value));
}

std::optional<std::int64_t> IdMap::find_text(std::string_view text) const {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

void IdMap::set(const json& value, std::int64_t id) {
  if (value.is_null()) null_id_ = id;
  else set_text(*stored_text(value), id);
}

void IdMap::set_text(std::string text, std::int64_t id) { by_text_.insert_or_assign(std::move(text), id); }

std::vector<std::int64_t> IdMap::ids() const {
  std::vector<std::int64_t> out;
  out.reserve(size());
  for (const auto& [text, id] : by_text_) out.push_back(id);
  if (null_id_) out.push_back(*null_id_);
  return out;
}

bool listOfDictsEquality(const json& a, const json& b) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
  // Each record of a takes its own partner in b, so repeats count.
  std::vector<bool> taken(b.size(), false);
  for (const auto& record : a) {
    bool matched = false;
    for (std::size_t i = 0; i < b.size() && !matched; ++i) {
      if (!taken[i] && values_equal(record, b[i])) taken[i] = matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace hs
