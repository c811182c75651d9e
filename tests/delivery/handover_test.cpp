// The hand-over of an outbox entry to the orders file across a crash: the
// writer notes the text it is about to write beside the entry, so that the
// next start can tell whether the entry's documents reached the file.
#include "delivery/delivery.h"

#include "core/digest.h"
#include "files/json_files.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

class Handover : public test::LiveServer {};

TEST_F(Handover, AnEntryTheOrdersFileHoldsAlreadyIsNotWrittenAgainAtStart) {
  const json kept = {{{"title", "KEPT-1"}, {"type", "podbor"}, {"list", {{{"barcode", "111"}, {"quantity", 2}}}}}};
  const json other = {{{"title", "OTHER"}, {"type", "podbor"}, {"list", json::array()}}};
  const struct {
    const char* name;
    json file;        // the orders file as the crash left it
    bool marked_now;  // the marker names that very text
    std::vector<std::string> expected;
  } cases[] = {
      {"written, then the crash", kept, true, {"KEPT-1"}},
      {"the crash before the write", other, false, {"OTHER", "KEPT-1"}},
      {"taken by the accounting side since", json::array(), false, {"KEPT-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path goods = dir_ / "goods";
    fs::remove_all(goods);
    fs::create_directories(goods / "outbox");
    const std::string entry_name = "2026-01-01T00-00-00-s-000001";
    write_file(goods / "outbox" / (entry_name + ".json"), compact_text({{"mode", "json"}, {"orders", kept}}));
    const std::string file_text = compact_text(c.file);
    write_file(goods / "orders_out.json", file_text);
    const std::string noted = c.marked_now ? file_text : compact_text(kept);
    write_file(goods / "outbox" / (entry_name + ".writing"),
               compact_text({{"entries", {entry_name + ".json"}}, {"sha256", sha256_hex(noted)}}));
    start_server();
    test::wait_until([&] { return !fs::exists(goods / "outbox" / (entry_name + ".json")); });
    EXPECT_FALSE(fs::exists(goods / "outbox" / (entry_name + ".json")));
    EXPECT_FALSE(fs::exists(goods / "outbox" / (entry_name + ".writing")));
    std::vector<std::string> titles;
    for (const json& document : load_json_binary(goods / "orders_out.json", "windows-1251"))
      titles.push_back(document["title"]);
    EXPECT_EQ(c.expected, titles);
    EXPECT_EQ(c.marked_now, server_->output().find("are in the orders file already") != std::string::npos)
        << server_->output();
    server_->signal(SIGTERM);
    server_->wait_exit();
  }
}

}  // namespace
}  // namespace hs
