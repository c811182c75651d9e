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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// One closed document as the device holds it: its DOCUMENTS row, and the
// digest (SHA-256 of the record's message text) of the orders-out record
// that its lines alone make. The same row with other lines is another
// version.
struct DocumentVersion {
  json document;  // DOCUMENTS.id
  json type;
  json title;
  std::string digest;
};

// What get_orders() takes out when some versions may be known already.
struct TakenOrders {
  json orders = json::array();              // to be delivered
  std::vector<DocumentVersion> delivered;   // the versions `orders` holds, one per DOCUMENTS row
  std::vector<DocumentVersion> skipped;     // known already: taken out, not in `orders`
};

// get_orders(), where each document for which `known` says true is left
// out of the orders out (the clean-up removes it all the same). Documents
// of one type and title are one record as ever; when some of them are
// known, the record holds the lines of the others alone, as though those
// were the only ones.
TakenOrders take_orders(DB& db, std::int64_t denominator, std::string_view package_representation,
                        const OrdersOutOptions& options, const std::function<bool(const DocumentVersion&)>& known);

}  // namespace hs
