// Closed documents a device brings back after its cleaned copy never
// reached it: the synchronisation cleans them out again and tells the
// journal's known documents from new or changed ones.
#include "sync/sync.h"

#include "delivery/journal.h"
#include "sync/handheld_db.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <set>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* CATALOGUE = R"(
INSERT INTO ITEMS (id, extId, title) VALUES (1, 'X', 'Milk'), (2, 'Y', 'Cheese');
INSERT INTO BARCODES (id, barcode, title) VALUES (1, 'X', NULL), (2, 'Y', NULL);
INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1), (2, 2, 2, 1);
)";

class DeliveredOnce : public ::testing::Test {
 protected:
  DeliveredOnce() { device_db.exec(CATALOGUE); }

  // A closed document on the device: id, type, title and "(barcodeId, quantity)" lines.
  void close_document(int id, const std::string& type, const std::string& title, const std::string& lines) {
    device_db.exec("INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (" + std::to_string(id) + ", '" + type +
                   "', '" + title + "', 1);");
    device_db.exec("INSERT INTO DOCDETAIL (barcodeId, quantity, docId) SELECT column1, column2, " + std::to_string(id) +
                   " FROM (VALUES " + lines + ");");
  }

  // One synchronisation of what the device holds now (its database stays
  // as it is, as when the cleaned copy never reaches it); the orders out.
  json sync(const std::string& device, bool remove_closed_orders = true) {
    const std::string session = "s" + std::to_string(++syncs);
    fs::copy_file(device_db.path(), data.path() / (session + ".db"), fs::copy_options::overwrite_existing);
    SyncJob job;
    job.settings = {{"server", {{"sync-format", {{"type", "api"}, {"remove_closed_orders", remove_closed_orders}}}}}};
    job.session = {{"id", session}, {"deviceId", device}};
    job.representation = "item";
    job.mode = "api";
    job.data_folder = data.path();
    SyncResult result = run_sync(job, delivery, inputs);
    last_report = result.report;
    return delivery.deliver(std::move(result.handover), job.settings).orders_out;
  }

  static std::multiset<std::string> titles(const json& orders) {
    std::multiset<std::string> out;
    for (const json& document : orders) out.insert(document["title"].get<std::string>());
    return out;
  }

  TempDir dir;
  TempDir data;
  test::CapturedLog captured{dir};
  HandheldDb device_db{dir};
  Delivery delivery{data.path(), json::object(), data.path() / "orders_out.json"};
  SyncInputs inputs;
  int syncs = 0;
  SyncReport last_report;
};

TEST_F(DeliveredOnce, DocumentsBroughtBackAreToldApartByRowTypeTitleAndContent) {
  const struct {
    const char* name;
    // Done on the device between the first synchronisation and the next.
    const char* meanwhile;
    const char* second_device;  // the next synchronisation's device
    std::multiset<std::string> delivered_again;
  } cases[] = {
      {"unchanged, brought back", "", "hh-1", {}},
      {"reopened and changed", "UPDATE DOCDETAIL SET quantity = 7 WHERE docId = 1;", "hh-1", {"Z-1"}},
      {"a line added", "INSERT INTO DOCDETAIL (barcodeId, quantity, docId) VALUES (2, 1, 1);", "hh-1", {"Z-1"}},
      {"another document of the same title",
       "INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (2, 'podbor', 'Z-1', 1);"
       "INSERT INTO DOCDETAIL (barcodeId, quantity, docId) VALUES (1, 3, 2);",
       "hh-1", {"Z-1"}},
      {"the same title of another type",
       "INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (2, 'prihod', 'Z-1', 1);"
       "INSERT INTO DOCDETAIL (barcodeId, quantity, docId) VALUES (1, 3, 2);",
       "hh-1", {"Z-1"}},
      {"the same content from another device", "", "hh-2", {"Z-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_db.exec("DELETE FROM DOCDETAIL; DELETE FROM DOCUMENTS;");
    close_document(1, "podbor", "Z-1", "(1, 3)");
    json first = sync("hh-1");
    ASSERT_EQ(1u, first.size());
    device_db.exec(c.meanwhile);
    json second = sync(c.second_device);
    EXPECT_EQ(c.delivered_again, titles(second));
    EXPECT_TRUE(device_db.rows("SELECT id FROM DOCUMENTS WHERE closed = 1").size() > 0) << "the device keeps them";
    // Retired, so that the next case starts afresh.
    for (const char* device : {"hh-1", "hh-2"})
      delivery.journal().retire(device, delivery.journal().mark());
  }
}

TEST_F(DeliveredOnce, OnlyTheNewDocumentOfATitleIsDeliveredBesideOneDeliveredBefore) {
  close_document(1, "podbor", "Z-1", "(1, 3), (2, 1)");
  ASSERT_EQ(1u, sync("hh-1").size());
  close_document(2, "podbor", "Z-1", "(1, 3)");
  json second = sync("hh-1");
  // The record of the new one alone, as though it were the only one.
  EXPECT_EQ(json::parse(R"([{"title": "Z-1", "type": "podbor", "list": [{"barcode": "X", "quantity": 3}]}])"), second);
  EXPECT_TRUE(captured.has("Document Z-1 (podbor) from hh-1 was already delivered in session s1 at "));
  EXPECT_TRUE(captured.has("; not delivered again"));
  EXPECT_EQ(1u, last_report.documents_skipped);
  // Both are known now: brought back once more, neither goes again.
  EXPECT_EQ(json::array(), sync("hh-1"));
  EXPECT_EQ(2u, last_report.documents_skipped);
}

TEST_F(DeliveredOnce, KeptDocumentsAreDeliveredAtEverySynchronisation) {
  close_document(1, "podbor", "Z-1", "(1, 3)");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(1u, sync("hh-1", /*remove_closed_orders=*/false).size());
    EXPECT_FALSE(last_report.retirement.has_value());
  }
  EXPECT_EQ(0u, delivery.journal().records());
}

TEST_F(DeliveredOnce, RecordsRetiredByAnAcceptedCopyNoLongerHoldDocumentsBack) {
  close_document(1, "podbor", "Z-1", "(1, 3)");
  ASSERT_EQ(1u, sync("hh-1").size());
  ASSERT_TRUE(last_report.retirement.has_value());
  const SyncReport::Retirement retirement = *last_report.retirement;
  EXPECT_EQ("hh-1", retirement.device);
  EXPECT_EQ(1u, delivery.journal().records("hh-1"));
  // A later synchronisation of another device took its records meanwhile:
  // they stay.
  ASSERT_EQ(1u, sync("hh-2").size());
  delivery.journal().retire(retirement.device, retirement.through);
  EXPECT_EQ(0u, delivery.journal().records("hh-1"));
  EXPECT_EQ(1u, delivery.journal().records("hh-2"));
  // A device that really did get its copy no longer holds the document; a
  // new one just like it is a new document.
  EXPECT_EQ(1u, sync("hh-1").size());
}

TEST_F(DeliveredOnce, ADeviceWithoutAnIdHasNoJournal) {
  close_document(1, "podbor", "Z-1", "(1, 3)");
  EXPECT_EQ(1u, sync("").size());
  EXPECT_EQ(1u, sync("").size());
  EXPECT_FALSE(last_report.retirement.has_value());
}

}  // namespace
}  // namespace hs
