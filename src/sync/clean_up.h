// The clean-up of a handheld database copy, as SQL: what it removes before
// the merge rebuilds the catalogue. DB runs the statements; the held
// catalogue asks the same conditions of rows it leaves in place. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace hs::clean_up {

inline constexpr std::string_view DELETE_CLOSED_DOCUMENTS = "DELETE FROM DOCUMENTS WHERE DOCUMENTS.closed = 1;";
inline constexpr std::string_view DELETE_ORPHAN_LINES =
    "DELETE FROM DOCDETAIL WHERE DOCDETAIL.docId not in (SELECT id FROM DOCUMENTS);";

// The barcodes the remaining lines still reach: each line's own, and for
// a serial or package barcode the item barcodes of its items, which must
// stay beside it. "not in" over this list keeps SQL's null rule on
// purpose: one line with a null barcodeId keeps every barcode. The joins
// run in the order written (CROSS JOIN is SQLite's inner join that keeps
// it): from the few lines out, never from the whole catalogue in.
inline std::string barcodes_in_use() {
  return "SELECT DOCDETAIL.barcodeId FROM DOCDETAIL UNION ALL "
         "SELECT kept.id FROM DOCDETAIL"
         " CROSS JOIN BARCODES AS used ON used.id = DOCDETAIL.barcodeId"
         " CROSS JOIN PACKAGES ON PACKAGES.barcodeId = used.id"
         " CROSS JOIN ITEMS ON ITEMS.id = PACKAGES.itemId"
         " CROSS JOIN BARCODES AS kept ON kept.barcode = ITEMS.extId"
         " WHERE used.barcode <> ITEMS.extId";
}

// The catalogue steps, each as the condition under which it removes a row
// of the table as the step before left it.
inline std::string barcode_removed() { return "BARCODES.id not in (" + barcodes_in_use() + ")"; }
inline std::string package_removed() { return "PACKAGES.barcodeId not in (SELECT id FROM BARCODES)"; }
inline std::string item_removed() { return "ITEMS.id not in (SELECT itemId FROM PACKAGES)"; }

}  // namespace hs::clean_up
