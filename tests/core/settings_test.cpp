#include "core/settings.h"
#include "core/fs_path.h"

#include "core/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hs {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Each test runs in a fresh folder that is both the working directory and
// the base directory.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    set_base_dir(dir_.path());
    SETTINGS.replace(json::object());
    STATE.replace(json::object());
  }
  void TearDown() override {
    install_logger(nullptr);
    fs::current_path(old_cwd_);
  }
  void write_settings(const json& settings) { write_file(dir_ / "settings.json", message_text(settings)); }

  TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(CommonTest, DirectoryRuleTable) {
  const struct {
    std::vector<std::string_view> components;
    std::string path;
    std::vector<std::string> created;  // in order
  } cases[] = {
      {{}, "goods", {"goods"}},
      {{"a", "b.json"}, "goods/a/b.json", {"goods", "goods/a"}},
      {{"", "orders_in.json"}, "goods/orders_in.json", {"goods"}},
      {{"x.tar.gz"}, "goods/x.tar.gz", {"goods"}},
      {{"noext"}, "goods/noext", {"goods", "goods/noext"}},
      {{"v1.23456"}, "goods/v1.23456", {"goods", "goods/v1.23456"}},  // five digits after the dot: a folder
      {{"f.d", "deeper"}, "goods/f.d/deeper", {"goods", "goods/f.d", "goods/f.d/deeper"}},
      {{"folder.txt", "inner"}, "goods/folder.txt/inner", {"goods"}},  // fails: its parent is never made
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir scratch;
    fs::current_path(scratch.path());
    FSPath builder("goods");
    ::testing::internal::CaptureStdout();
    fs::path result;
    bool threw = false;
    try {
      result = builder.join(std::span<const std::string_view>(c.components));
    } catch (const fs::filesystem_error&) {
      threw = true;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected;
    for (const auto& p : c.created) expected += p + " created\n";
    if (c.path == "goods/folder.txt/inner") {
      EXPECT_TRUE(threw);
      EXPECT_EQ(expected, out);
      EXPECT_FALSE(fs::exists("goods/folder.txt"));
      fs::current_path(dir_.path());
      continue;
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(c.path, result.string());
    EXPECT_EQ(expected, out);
    for (const auto& p : c.created) EXPECT_TRUE(fs::is_directory(p)) << p;
    fs::current_path(dir_.path());
  }
}

TEST_F(CommonTest, RootThatLooksLikeAFileIsNeverCreated) {
  FSPath builder("data.db");
  EXPECT_EQ("data.db/orders.json", builder.join("orders.json").string());
  EXPECT_FALSE(fs::exists("data.db"));
  EXPECT_THROW(builder.join("sub"), fs::filesystem_error);  // "data.db/sub" needs its parent
  EXPECT_FALSE(fs::exists("data.db"));
}

TEST_F(CommonTest, AbsoluteComponentReplacesTheRoot) {
  TempDir elsewhere;
  ::testing::internal::CaptureStdout();
  fs::path p = FSPath("goods").join("a", (elsewhere.path() / "abs").string(), "f.json");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(elsewhere.path() / "abs" / "f.json", p);
  EXPECT_EQ((elsewhere.path() / "abs").string() + " created\n", out);
  EXPECT_FALSE(fs::exists("goods"));
}

TEST_F(CommonTest, FirstStartAnnouncesLoadFailuresThenFolders) {
  ::testing::internal::CaptureStdout();
  startup_load();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string state = "Unable to load file [Errno 2] No such file or directory: '" + (dir_ / "state.json").string() + "'\n";
  std::string settings =
      "Unable to load file [Errno 2] No such file or directory: '" + (dir_ / "settings.json").string() + "'\n";
  EXPECT_EQ(state + settings + "goods created\ngoods/backup created\n", out);
  EXPECT_EQ(dir_ / "goods" / "goods.json", GOODS_PATH);
  EXPECT_EQ(dir_ / "goods", GOODS_ROOT_PATH);
  EXPECT_EQ(dir_ / "goods" / "orders_out.json", ORDERS_OUT_PATH);
  EXPECT_EQ(nullptr, handhelds());
}

TEST_F(CommonTest, DerivedPathsFollowTheSettings) {
  TempDir data;
  write_settings({{"server",
                   {{"sync-format",
                     {{"folder", data.path().string()},
                      {"paths",
                       {{"goods_folder", "in"},
                        {"goods_file", "/abs/goods.json"},
                        {"orders_folder", "orders"},
                        {"users_file", "u.txt"},
                        {"cells_file", "cellsdir"}}}}}}}});
  ::testing::internal::CaptureStdout();
  startup_load();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("/abs/goods.json", GOODS_PATH);  // absolute file name leaves the data folder
  EXPECT_EQ(data.path() / "in", GOODS_ROOT_PATH);
  EXPECT_EQ(data.path() / "u.txt", USERS_PATH);
  EXPECT_EQ(data.path() / "orders" / "orders_in.json", ORDERS_IN_PATH);
  EXPECT_TRUE(fs::is_directory(data.path() / "cellsdir"));  // no extension: taken for a folder
  EXPECT_TRUE(fs::is_directory(data.path() / "backup"));
  EXPECT_NE(std::string::npos, out.find((data.path() / "in").string() + " created"));
}

TEST_F(CommonTest, LoadFileGivesEmptyRecordOnBadInput) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"bom", "\xEF\xBB\xBF{\"a\": 1}"}, {"list", "[1, 2]"}, {"broken", "{\"a\": "}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.content);
    ::testing::internal::CaptureStdout();
    json record = load_file(dir_ / c.name);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(json::object(), record);
    EXPECT_EQ(0u, out.find("Unable to load file ")) << out;
  }
  write_file(dir_ / "good", R"({"b": 1, "a": {"x": [1]}})");
  EXPECT_EQ("b", load_file(dir_ / "good").begin().key());
}

TEST_F(CommonTest, SaveWritesSortedAsciiAndReadsBack) {
  json record = parse_json(R"({"z": 1, "a": {"имя": "Склад №1", "list": [1.5, true]}})");
  save_file(record, dir_ / "out.json");
  std::string text = read_file(dir_ / "out.json");
  EXPECT_EQ(settings_text(record), text);
  EXPECT_EQ(0u, text.find("{\n    \"a\": {\n        \"list\""));
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_NE('\n', text.back());
  EXPECT_EQ(settings_text(record), settings_text(load_file(dir_ / "out.json")));
  EXPECT_FALSE(fs::exists(dir_ / "out.json.tmp"));
}

TEST_F(CommonTest, UnreadableSettingsAreNeverOverwritten) {
  const std::string hand_edited = "{\"server\": {\"connection\": {\"port\": 3000},}";  // a stray comma
  write_file(dir_ / "settings.json", R"({"server": {"connection": {"port": 3000}}})");
  ::testing::internal::CaptureStdout();
  startup_load();
  // Edited by hand while the server runs: the next reload cannot read it.
  write_file(dir_ / "settings.json", hand_edited);
  update_settings();
  handhelds_for_update()["unbound-1"] = {{"ip", "10.0.0.5"}};
  save_settings();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(hand_edited, read_file(dir_ / "settings.json"));
  EXPECT_NE(std::string::npos, out.find("Unable to save file")) << out;
  EXPECT_NE(std::string::npos, out.find("Unable to load file " + (dir_ / "settings.json").string() +
                                        ": not valid JSON at line 1, column ")) << out;

  write_file(dir_ / "settings.json", R"({"server": {"connection": {"port": 3000}}})");
  ::testing::internal::CaptureStdout();
  update_settings();
  handhelds_for_update()["unbound-1"] = {{"ip", "10.0.0.5"}};
  save_settings();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("10.0.0.5", load_file(dir_ / "settings.json")["equipment"]["handhelds"]["unbound-1"]["ip"]);
}

TEST_F(CommonTest, FailedSaveLeavesTheOldFile) {
  save_file({{"a", 1}}, dir_ / "state.json");
  fs::create_directory(dir_ / "state.json.tmp");  // the temporary file cannot be made
  ::testing::internal::CaptureStdout();
  save_file({{"a", 2}}, dir_ / "state.json");
  save_file({{"a", 3}}, dir_ / "no-such-folder" / "state.json");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Unable to save file " + (dir_ / "state.json").string() + ": ")) << out;
  EXPECT_NE(std::string::npos, out.find("Unable to save file " + (dir_ / "no-such-folder" / "state.json").string()));
  EXPECT_EQ(std::string::npos, out.find("Saved file"));
  EXPECT_EQ(1, load_file(dir_ / "state.json")["a"]);
}

TEST_F(CommonTest, ReloadReplacesRecordsWholesale) {
  write_settings({{"equipment", {{"handhelds", {{"dev1", {{"ip", "1.2.3.4"}}}}}}}});
  ::testing::internal::CaptureStdout();
  startup_load();
  std::shared_ptr<json> before = SETTINGS.share();
  (*handhelds())["dev1"]["title"] = "unsaved";
  write_settings({{"equipment", {{"handhelds", {{"dev2", {{"ip", "5.6.7.8"}}}}}}}});
  update_settings();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("unsaved", (*before)["equipment"]["handhelds"]["dev1"]["title"]);  // the old record stays valid
  EXPECT_FALSE(handhelds()->contains("dev1"));
  EXPECT_TRUE(handhelds()->contains("dev2"));
}

}  // namespace
}  // namespace hs
