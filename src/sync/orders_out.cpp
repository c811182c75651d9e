#include "sync/orders_out.h"

#include "core/digest.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hs {

namespace {

std::string setting_text(const json& settings, std::string_view path) {
  const json* value = member_path(settings, path);
  if (!value || value->is_null()) return "";
  return *stored_text(*value);
}

std::string text_or_empty(const json& value) { return stored_text(value).value_or(""); }

// A sum of stored quantities in the kind they were stored in: whole
// numbers stay exact until the first real joins them.
class QuantitySum {
 public:
  void add(const json& value) {
    if (!value.is_number() || value == 0) return;
    if (value.is_number_float()) {
      if (!real_) real_sum_ = static_cast<double>(whole_);
      real_ = true;
      real_sum_ += value.get<double>();
    } else if (real_) {
      real_sum_ += value.get<double>();
    } else {
      whole_ += value.get<std::int64_t>();
    }
  }

  // Units: a whole number when the sum divides evenly (a real without
  // fraction when the stored values were reals), else the fraction.
  json units(std::int64_t denominator, std::int64_t count) const {
    std::int64_t divisor = denominator * count;
    if (!real_) {
      if (whole_ % divisor == 0) return whole_ / divisor;
      return static_cast<double>(whole_) / static_cast<double>(denominator) / static_cast<double>(count);
    }
    if (std::fmod(real_sum_, static_cast<double>(divisor)) == 0) return real_sum_ / static_cast<double>(divisor);
    return real_sum_ / static_cast<double>(denominator) / static_cast<double>(count);
  }

 private:
  std::int64_t whole_ = 0;
  double real_sum_ = 0;
  bool real_ = false;
};

struct Line {
  json barcode, sn, cell, user;
  QuantitySum sum;
  std::vector<std::int64_t> details;  // DOCDETAIL rows already counted
};

json line_record(const Line& line, const OrdersOutOptions& options, std::int64_t denominator) {
  json record = json::object();
  record["barcode"] = options.barcode_prefix + text_or_empty(line.barcode) + options.barcode_suffix;
  record["quantity"] = line.sum.units(denominator, 1);
  if (truthy(line.sn)) record["sn"] = options.sn_prefix + text_or_empty(line.sn) + options.sn_suffix;
  if (truthy(line.user)) record["user"] = line.user;
  if (truthy(line.cell)) record["cell"] = line.cell;
  return record;
}

const json& column(const json& row, const char* name) {
  static const json NONE;
  auto it = row.find(name);
  return it == row.end() ? NONE : *it;
}

// Hash key of a folding key: values equal as the folding counts them
// (6 and 6.0 alike, a text never like a number) give the same key.
void append_key(std::string& key, const json& value) {
  std::string part;
  char tag = 'z';
  if (value.is_string()) {
    tag = 's';
    part = value.get<std::string>();
  } else if (value.is_number()) {
    tag = 'n';
    double d = value.get<double>();
    if (value.is_number_float() && std::trunc(d) == d && std::fabs(d) < 9.2e18)
      part = std::to_string(static_cast<std::int64_t>(d));
    else
      part = *stored_text(value);
  } else if (!value.is_null()) {
    tag = 'o';
    part = message_text(value);
  }
  key += tag;
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Lines of one document in the item representation: runs of consecutive
// rows with equal item code, serial, cell and user.
void fold_item_lines(const std::vector<const json*>& rows, std::vector<Line>& lines) {
  for (const json* each : rows) {
    const json& row = *each;
    const json& barcode = column(row, "item_barcode");
    const json& sn = column(row, "sn");
    const json& cell = column(row, "cell");
    const json& user = column(row, "user");
    if (lines.empty() || lines.back().barcode != barcode || lines.back().sn != sn || lines.back().cell != cell ||
        lines.back().user != user)
      lines.push_back(Line{barcode, sn, cell, user, {}, {}});
    // A barcode without a package row has no item quantity: its count is
    // already in units.
    const json& item_quantity = column(row, "item_quantity");
    lines.back().sum.add(item_quantity.is_null() ? column(row, "package_quantity") : item_quantity);
  }
}

// Lines of one document in the package representation: every row of the
// same code, serial, cell and user, wherever the sort put it, with each
// DOCDETAIL row's count taken once however many package rows it yields.
void fold_package_lines(const std::vector<const json*>& rows, std::vector<Line>& lines) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = *rows[i];
    const json& package_barcode = column(row, "package_barcode");
    // A titled barcode without package rows is known by its own code.
    const json& barcode = package_barcode.is_null() ? column(row, "item_barcode") : package_barcode;
    const json& sn = column(row, "sn");
    const json& cell = column(row, "cell");
    const json& user = column(row, "user");
    std::string key;
    for (const json* v : {&barcode, &sn, &cell, &user}) append_key(key, *v);
    auto [it, added] = index.emplace(std::move(key), lines.size());
    if (added) lines.push_back(Line{barcode, sn, cell, user, {}, {}});
    Line& line = lines[it->second];
    const json& detail = column(row, "detail_rowid");
    std::int64_t detail_id = detail.is_number_integer() ? detail.get<std::int64_t>() : -static_cast<std::int64_t>(i) - 1;
    bool counted = false;
    for (std::int64_t d : line.details) counted = counted || d == detail_id;
    if (counted) continue;
    line.details.push_back(detail_id);
    line.sum.add(column(row, "package_quantity"));
  }
}

}  // namespace

OrdersOutOptions orders_out_options(const json& settings) {
  OrdersOutOptions options;
  options.barcode_prefix = setting_text(settings, "server.barcode-prefix");
  options.barcode_suffix = setting_text(settings, "server.barcode-suffix");
  options.sn_prefix = setting_text(settings, "server.sn-prefix");
  options.sn_suffix = setting_text(settings, "server.sn-suffix");
  const json* remove = member_path(settings, "server.sync-format.remove_closed_orders");
  options.remove_closed_orders = !remove || truthy(*remove);
  return options;
}

namespace {

// The orders-out record of one document's rows (or of several documents of
// one type and title), in query order.
json document_record(const std::vector<const json*>& rows, bool by_package, const OrdersOutOptions& options,
                     std::int64_t denominator) {
  std::vector<Line> lines;
  if (by_package) fold_package_lines(rows, lines);
  else fold_item_lines(rows, lines);
  json list = json::array();
  for (const Line& line : lines) list.push_back(line_record(line, options, denominator));
  return {{"title", column(*rows.front(), "title")}, {"type", column(*rows.front(), "type")}, {"list", std::move(list)}};
}

}  // namespace

json get_orders(DB& db, std::int64_t denominator, std::string_view package_representation,
                const OrdersOutOptions& options) {
  return take_orders(db, denominator, package_representation, options, {}).orders;
}

TakenOrders take_orders(DB& db, std::int64_t denominator, std::string_view package_representation,
                        const OrdersOutOptions& options, const std::function<bool(const DocumentVersion&)>& known) {
  TakenOrders taken;
  std::optional<json> rows = db.get_docdetails_with_sn_and_cells_and_packages();
  const bool by_package = package_representation == "package";
  if (rows) {
    std::size_t begin = 0;
    while (begin < rows->size()) {
      const json& type = column((*rows)[begin], "type");
      const json& title = column((*rows)[begin], "title");
      std::vector<const json*> run;
      for (std::size_t end = begin; end < rows->size() && column((*rows)[end], "type") == type &&
                                    column((*rows)[end], "title") == title;
           ++end)
        run.push_back(&(*rows)[end]);
      begin += run.size();
      if (!known) {
        taken.orders.push_back(document_record(run, by_package, options, denominator));
        continue;
      }
      // The run's documents in the order of their first rows, each with
      // the record its rows alone make.
      std::vector<json> ids;
      for (const json* row : run)
        if (std::find(ids.begin(), ids.end(), column(*row, "document_id")) == ids.end())
          ids.push_back(column(*row, "document_id"));
      std::vector<const json*> kept;
      for (const json& id : ids) {
        std::vector<const json*> own;
        for (const json* row : run)
          if (column(*row, "document_id") == id) own.push_back(row);
        json record = ids.size() == 1 ? document_record(run, by_package, options, denominator)
                                      : document_record(own, by_package, options, denominator);
        DocumentVersion version{id, type, title, sha256_hex(message_text(record))};
        if (known(version)) {
          taken.skipped.push_back(std::move(version));
          continue;
        }
        taken.delivered.push_back(std::move(version));
        if (ids.size() == 1) {
          taken.orders.push_back(std::move(record));
        } else {
          kept.insert(kept.end(), own.begin(), own.end());
        }
      }
      if (!kept.empty()) {
        // Back in query order: the record is the one these documents alone
        // would have made.
        std::sort(kept.begin(), kept.end());
        taken.orders.push_back(document_record(kept, by_package, options, denominator));
      }
    }
  }
  db.clean_db(options.remove_closed_orders);
  return taken;
}

}  // namespace hs
