// Orders out: the documents device users closed, read from the handheld
// database copy and folded into one line per counted position, with the
// stored quantities scaled back into units. Owns the orders-out record
// that the JSON and text writers and the management client receive.
// The thread of the synchronisation whose DB it works through.
//
// Orders out: [{title, type, list: [{barcode, quantity, sn?, user?, cell?}]}].
#pragma once

#include "core/json_text.h"
#include "sync/dbo.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace hs {

// The settings get_orders reads, taken once per synchronisation.
struct OrdersOutOptions {
  std::string barcode_prefix;
  std::string barcode_suffix;
  std::string sn_prefix;
  std::string sn_suffix;
  bool remove_closed_orders = true;
};

// server.barcode-prefix, server.barcode-suffix, server.sn-prefix,
// server.sn-suffix ("" when absent or null) and
// server.sync-format.remove_closed_orders (true when absent; any truthy
// value counts as true).
OrdersOutOptions orders_out_options(const json& settings);

// The closed documents of `db` as orders out, then the clean-up of `db`
// (always, also when the query fails, which gives empty orders out).
// `denominator` is 10 to the power of the handheld precision;
// `package_representation` is "item" or "package", already checked.
// "item": one line per run of rows with the same item code, serial, cell
// and user. "package": one line per (package or own code, serial, cell,
// user) within a document, each DOCDETAIL row counted once.
json get_orders(DB& db, std::int64_t denominator, std::string_view package_representation,
                const OrdersOutOptions& options);

}  // namespace hs
