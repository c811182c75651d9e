// The synchronisation driver on its own, without the server: what it
// refuses before touching the copy, and what it does with the accounting
// side's data.
#include "sync/sync.h"

#include "core/closed_orders.h"
#include "sync/handheld_db.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using test::HandheldDb;
using test::TempDir;
namespace fs = std::filesystem;

constexpr const char* DEVICE_DB = R"(
INSERT INTO ITEMS (id, extId, title) VALUES (1, 'X', 'Milk');
INSERT INTO BARCODES (id, barcode, title) VALUES (1, 'X', NULL);
INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (1, 1, 1, 1);
INSERT INTO DOCUMENTS (id, type, title, closed) VALUES (1, 'podbor', 'DRV-CLOSED', 1), (2, 'podbor', 'DRV-OPEN', 0);
INSERT INTO DOCDETAIL (barcodeId, quantity, docId) VALUES (1, 3, 1), (1, 2, 2);
)";

class SyncDriver : public ::testing::Test {
 protected:
  SyncDriver() { device_db.exec(DEVICE_DB); }

  static json settings(const json& sync_format) {
    json format = {{"type", "api"}};
    if (sync_format.is_object()) format.update(sync_format);
    return {{"server", {{"sync-format", format}}}};
  }
  static json session(const json& precision) {
    return {{"id", "drv"}, {"deviceId", "hh-drv"}, {"handheld", {{"settings", {{"common", {{"precision", precision}}}}}}}};
  }
  // The job as prepared, on the copy in `data`.
  json run(json& record, const json& settings, SyncReport* report = nullptr) {
    fs::copy_file(device_db.path(), data / "drv.db", fs::copy_options::overwrite_existing);
    std::optional<SyncJob> job = prepare_sync(record, settings, report);
    if (!job) return nullptr;
    job->data_folder = data.path();
    SyncResult result = run_sync(*job, delivery, inputs);
    if (report) *report = result.report;
    return delivery.deliver(std::move(result.handover), job->settings).orders_out;
  }

  TempDir dir;
  TempDir data;
  test::CapturedLog captured{dir};
  HandheldDb device_db{dir};
  Delivery delivery{data.path(), json::object(), data.path() / "orders_out.json"};
  SyncInputs inputs;
};

TEST_F(SyncDriver, PrecisionOutsideZeroToSevenIsRefusedBeforeTheCopyIsTouched) {
  const struct {
    json precision;
    bool accepted;
  } cases[] = {{0, true}, {7, true}, {3.0, true}, {8, false}, {-1, false}, {"3", false}, {2.5, false}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision.dump());
    SyncReport report;
    json record = session(c.precision);
    EXPECT_EQ(c.accepted, !run(record, settings({}), &report).is_null());
    EXPECT_EQ(c.accepted, report.refusal.empty()) << report.refusal;
    if (!c.accepted) {
      EXPECT_EQ(1u, test::query_rows(data / "drv.db", "SELECT id FROM DOCUMENTS WHERE closed = 1").size())
          << "the copy is untouched";
    }
  }
  EXPECT_TRUE(captured.has("Wrong precision in handheld ID"));
}

TEST_F(SyncDriver, OnlyTheTwoPackageRepresentationsAreAccepted) {
  for (const char* representation : {"item", "package", "Package", ""}) {
    SCOPED_TRACE(representation);
    const bool accepted = std::string(representation) == "item" || std::string(representation) == "package";
    json record = session(0);
    json result = run(record, settings({{"packages", {{"representation", representation}}}}));
    EXPECT_EQ(accepted, !result.is_null());
  }
  EXPECT_TRUE(captured.has("Wrong package representation: Package. Please, check settings."));
}

TEST_F(SyncDriver, ApiModeWithoutDataTakesTheClosedDocumentsOutAndMergesNothing) {
  json record = session(0);
  SyncReport report;
  json orders = run(record, settings({}), &report);
  ASSERT_EQ(1u, orders.size());
  EXPECT_EQ("DRV-CLOSED", orders[0]["title"]);
  EXPECT_EQ(0u, report.documents_in);
  EXPECT_EQ(json::parse(R"([["DRV-OPEN"]])"), test::query_rows(data / "drv.db", "SELECT title FROM DOCUMENTS"));
}

TEST_F(SyncDriver, IncomingDocumentsOfAClosedTitleAreDroppedWhateverTheirType) {
  json record = session(0);
  const json line = {{"barcode", "X"}, {"quantity", 1}};
  record["server_data"] = {{"orders",
                            {{{"title", "DRV-CLOSED"}, {"type", "prihod"}, {"list", {line}}},
                             {{"title", "DRV-NEW"}, {"type", "podbor"}, {"list", {line}}}}}};
  SyncReport report;
  run(record, settings({}), &report);
  EXPECT_FALSE(record.contains("server_data")) << "the data is used once";
  EXPECT_EQ(1u, report.documents_in);
  EXPECT_TRUE(inputs.closed_orders.contains("DRV-CLOSED"));
  EXPECT_EQ(json::parse(R"([["DRV-NEW"], ["DRV-OPEN"]])"),
            test::query_rows(data / "drv.db", "SELECT title FROM DOCUMENTS ORDER BY title"));
}

}  // namespace
}  // namespace hs
