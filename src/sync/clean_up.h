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

// A barcode survives when a remaining line uses it, or when a remaining
// line uses a serial or package barcode of its item: the item barcode must
// stay beside them. "not in" keeps SQL's null rule on purpose: one line
// with a null barcodeId keeps every barcode.
inline constexpr std::string_view BARCODE_REMOVED = R"(BARCODES.id not in (
  SELECT DOCDETAIL.barcodeId FROM DOCDETAIL
  UNION ALL
  SELECT kept.id FROM DOCDETAIL
    JOIN BARCODES AS used ON used.id = DOCDETAIL.barcodeId
    JOIN PACKAGES ON PACKAGES.barcodeId = used.id
    JOIN ITEMS ON ITEMS.id = PACKAGES.itemId
    JOIN BARCODES AS kept ON kept.barcode = ITEMS.extId
  WHERE used.barcode <> ITEMS.extId))";

// The later steps as conditions over what the step before left:
// `barcodes_left` selects the remaining barcode ids, `packages_left` the
// item ids of the remaining package rows.
inline std::string package_removed(std::string_view barcodes_left = "SELECT id FROM BARCODES") {
  return "PACKAGES.barcodeId not in (" + std::string(barcodes_left) + ")";
}
inline std::string item_removed(std::string_view packages_left = "SELECT itemId FROM PACKAGES") {
  return "ITEMS.id not in (" + std::string(packages_left) + ")";
}

}  // namespace hs::clean_up
