#include "files/json_files.h"

#include "files/encoding.h"
#include "files_fixture.h"

#include <memory>
#include <thread>
#include <vector>

namespace hs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JsonFilesTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    fs::create_directories(data());
  }
  // Every regular file under the data folder, relative to it.
  std::vector<std::string> files_written() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file() && entry.path().parent_path() != dir.path() / "log")
        out.push_back(fs::relative(entry.path(), dir.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(JsonFilesTest, InputFilesAreUtf8WithOrWithoutByteOrderMark) {
  const json goods = json::array({{{"barcode", "460"}, {"title", "Молоко"}}});
  const struct {
    const char* name;
    std::string bytes;
    json expected;
  } cases[] = {
      {"plain", compact_text(goods), goods},
      {"byte-order mark", "\xEF\xBB\xBF" + compact_text(goods), goods},
      {"windows-1251 Cyrillic", "[{\"title\": \"" + CP1251_PRIVET + "\"}]", json::object()},
      {"malformed", "[{\"barcode\": ", json::object()},
      {"empty record", "{}", json::object()},
      {"record with members", "{\"a\": 1}", json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "goods.json", c.bytes);
    EXPECT_EQ(c.expected, load_json_binary(dir / "goods.json"));
  }
  EXPECT_TRUE(logged("Reading and parsing file: " + (dir / "goods.json").string()));
  EXPECT_TRUE(logged("Unable to read/parse json file " + (dir / "goods.json").string() + ": "));
}

TEST_F(JsonFilesTest, MissingInputFileIsLoggedAndGivesAnEmptyRecord) {
  EXPECT_EQ(json::object(), load_json_binary(dir / "users.json"));
  EXPECT_TRUE(logged("Unable to read/parse json file " + (dir / "users.json").string() + ": [Errno 2]"));
}

// Readers holding a value at the same time share it while the file holds
// the bytes it was parsed from; any change, a failed read among them, is
// read and parsed again, and every reader logs the same lines as ever.
TEST_F(JsonFilesTest, SharedInputFileIsParsedAgainOnlyWhenItsBytesChange) {
  const fs::path path = dir / "goods.json";
  const std::string reading = "Reading and parsing file: " + path.string();
  auto times_logged = [&](const std::string& line) {
    const std::string text = log_->text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  SharedJsonFiles files;
  write_file(path, R"([{"barcode": "1"}])");
  auto first = files.load(path);
  auto second = files.load(path);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(json::parse(R"([{"barcode": "1"}])"), *second);

  const struct {
    const char* name;
    std::string bytes;
    json expected;
  } changes[] = {
      // Same size and the same time stamps within the clock's tick: only
      // the bytes tell.
      {"one byte, same size", R"([{"barcode": "2"}])", json::parse(R"([{"barcode": "2"}])")},
      {"longer", R"([{"barcode": "22"}])", json::parse(R"([{"barcode": "22"}])")},
      {"malformed", R"([{"barcode": )", json::object()},
      {"back as it was first", R"([{"barcode": "1"}])", json::parse(R"([{"barcode": "1"}])")},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto changed = files.load(path);
    EXPECT_EQ(c.expected, *changed);
    EXPECT_NE(first.get(), changed.get());
  }
  // The first readers' value stays as it was parsed.
  EXPECT_EQ(json::parse(R"([{"barcode": "1"}])"), *first);
  EXPECT_EQ(2u + std::size(changes), times_logged(reading));
  EXPECT_EQ(1u, times_logged("Unable to read/parse json file " + path.string() + ": "));
  fs::remove(path);
  EXPECT_EQ(json::object(), *files.load(path));
  EXPECT_TRUE(logged("Unable to read/parse json file " + path.string() + ": [Errno 2]"));
}

// What is made of a file's list held compact is shared as the records
// are: the same value while the file holds the bytes it was parsed from,
// made once and only when first asked for; parsed and made again on any
// change; a file that cannot be parsed gives what {} makes.
TEST_F(JsonFilesTest, SharedMadeValueIsMadeOnceForTheSameBytes) {
  const fs::path path = dir / "goods.json";
  SharedJsonFiles files;
  int made = 0;
  auto load = [&] {
    return files.load_made<json>(path, [&made](JsonList&& list) {
      ++made;
      return json{{"list", list.is_list()}, {"value", list.value()}};
    });
  };
  write_file(path, R"([{"barcode": "1"}, 2])");
  auto first = load();
  EXPECT_EQ(first.get(), load().get());
  EXPECT_EQ(0, made);
  EXPECT_TRUE(first->is_list());
  EXPECT_EQ(json::parse(R"({"list": true, "value": [{"barcode": "1"}, 2]})"), first->get());
  EXPECT_EQ(&first->get(), &load()->get());
  EXPECT_EQ(1, made);
  const struct {
    const char* bytes;
    json value;
  } changes[] = {
      {R"([{"barcode": "2"}, 2])", json::parse(R"([{"barcode": "2"}, 2])")},
      {R"([{"barcode": "1"}, 2)", json::object()},
      {R"({"barcode": "1"})", json::parse(R"({"barcode": "1"})")},
      {R"([{"barcode": "1"}, 2])", json::parse(R"([{"barcode": "1"}, 2])")},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.bytes);
    write_file(path, c.bytes);
    auto changed = load();
    EXPECT_NE(first.get(), changed.get());
    EXPECT_EQ(c.value.is_array(), changed->is_list());
    EXPECT_EQ(c.value, changed->get()["value"]);
  }
  EXPECT_EQ(json::parse(R"([{"barcode": "1"}, 2])"), first->get()["value"]);
  fs::remove(path);
  EXPECT_FALSE(load()->is_list());
}

// Synchronisations on several workers read the goods file at once.
TEST_F(JsonFilesTest, SharedInputFileReadAtOnceGivesEveryReaderTheOneValue) {
  const fs::path path = dir / "goods.json";
  json goods = json::array();
  for (int i = 0; i < 2000; ++i) goods.push_back({{"barcode", std::to_string(i)}, {"title", "Молоко"}});
  write_file(path, compact_text(goods));
  SharedJsonFiles files;
  std::vector<std::shared_ptr<const json>> got(8);
  {
    std::vector<std::jthread> readers;
    for (auto& value : got) readers.emplace_back([&files, &path, &value] { value = files.load(path); });
  }
  for (const auto& value : got) {
    EXPECT_EQ(got.front().get(), value.get());
    EXPECT_EQ(goods, *value);
  }
}

TEST_F(JsonFilesTest, OrdersInFileIsAListOrNothingElse) {
  const fs::path path = dir / "orders_in.json";
  const json documents = json::array({{{"title", "D-1"}, {"list", json::array()}}});
  const struct {
    const char* bytes;  // nullptr: no file
    json documents;     // null: the read fails
    const char* holds;
  } cases[] = {
      {"[{\"title\": \"D-1\", \"list\": []}]", documents, nullptr},
      {"[]", json::array(), nullptr},
      {"{}", json::array(), nullptr},
      {"", json::array(), nullptr},
      {" \r\n", json::array(), nullptr},
      {nullptr, json::array(), nullptr},
      {"{\"orders\": [{\"title\": \"D-1\"}]}", nullptr, "a record with the members \"orders\""},
      {"{\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4, \"e\": 5, \"f\": 6}", nullptr,
       "a record with the members \"a\", \"b\", \"c\", \"d\", \"e\", ..."},
      {"\"[]\"", nullptr, "a text"},
      {"17", nullptr, "the number 17"},
      {"true", nullptr, "true"},
      {"false", nullptr, "false"},
      {"null", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes ? c.bytes : "no file");
    fs::remove(path);
    if (c.bytes) write_file(path, c.bytes);
    if (c.holds) {
      try {
        load_orders_in(path);
        ADD_FAILURE() << "read as documents";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ("The orders-in file " + path.string() + " holds " + c.holds + " instead of a list of documents",
                  e.what());
      }
    } else {
      EXPECT_EQ(c.documents, load_orders_in(path));
    }
  }
}

TEST_F(JsonFilesTest, OrdersGoToTheOrdersWriterUnlessSeparate) {
  QueueWriter writer(dir / "orders_out.json", "windows-1251");
  write_json(json::array(), *SETTINGS, writer);
  EXPECT_EQ(1u, writer.pending()) << "an empty list still rewrites the orders file";
  writer.work(0ms);
  EXPECT_EQ("[]", read_file(dir / "orders_out.json"));
  EXPECT_EQ(std::vector<std::string>{"orders_out.json"}, files_written());
}

TEST_F(JsonFilesTest, SeparateFilesTakeTheDesignOnlyWhenExactlyBeautify) {
  const json document = {{"title", "17"}, {"type", "PODBOR"}, {"list", json::array({{{"barcode", "Ёлка"}, {"quantity", 2.5}}})}};
  const struct {
    json design;
    bool pretty;
  } cases[] = {{"beautify", true}, {"Beautify", false}, {"BEAUTIFY", false}, {nullptr, false}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.design.dump());
    sync_format()["separate_out"] = true;
    sync_format()["design"] = c.design;
    QueueWriter unused(dir / "orders_out.json", "windows-1251");
    write_json(json::array({document}), *SETTINGS, unused);
    const std::string text = c.pretty ? pretty_text(document) : compact_text(document);
    EXPECT_EQ(Encoding::named("windows-1251").encode(text), read_file(data() / "Podbor" / "out" / "17.json"));
    EXPECT_EQ(0u, unused.pending());
  }
}

TEST_F(JsonFilesTest, SeparateFileNamesStayInsideTheOutFolder) {
  const struct {
    json title;
    const char* file;
  } cases[] = {
      {"a/b", "a_b.json"},       {"..\\..\\x", "____x.json"}, {"..", "_.json"},       {"../../../etc/passwd", "______etc_passwd.json"},
      {"a\nb\x01", "a_b_.json"}, {"", "untitled.json"},     {nullptr, "untitled.json"}, {"C:*?<>|\"", "C_______.json"},
      {42, "42.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.dump());
    fs::remove_all(data());
    fs::create_directories(data());
    sync_format()["separate_out"] = true;
    QueueWriter unused(dir / "orders_out.json", "windows-1251");
    json document = {{"type", "podbor"}, {"list", json::array()}};
    if (!c.title.is_null()) document["title"] = c.title;
    write_json(json::array({document}), *SETTINGS, unused);
    EXPECT_EQ(std::vector<std::string>{"goods/Podbor/out/" + std::string(c.file)}, files_written());
  }
}

TEST_F(JsonFilesTest, SeparateFileThatCannotBeMadeIsLoggedAndTheOthersGoOn) {
  const struct {
    const char* name;
    json document;
    json encoding;
  } cases[] = {
      {"no type", {{"title", "1"}}, "windows-1251"},
      {"character windows-1251 lacks", {{"title", "1"}, {"type", "podbor"}, {"user", "漢"}}, "windows-1251"},
      {"unknown encoding", {{"title", "1"}, {"type", "podbor"}}, "no-such-encoding"},
      {"folder blocked by a file", {{"title", "1"}, {"type", "blocked"}}, "windows-1251"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    write_file(data() / "Blocked", "a plain file where the type folder would go");
    sync_format()["separate_out"] = true;
    sync_format()["encoding"] = c.encoding;
    QueueWriter unused(dir / "orders_out.json", "windows-1251");
    json good = {{"title", "2"}, {"type", "podbor"}};
    write_json(json::array({c.document, good}), *SETTINGS, unused);
    bool second_written = fs::exists(data() / "Podbor" / "out" / "2.json");
    EXPECT_EQ(c.encoding == "windows-1251", second_written);
    EXPECT_FALSE(fs::exists(data() / "Podbor" / "out" / "1.json"));
  }
  EXPECT_TRUE(logged("Файл 1.json не может быть создан: "));
  EXPECT_TRUE(logged("Файл 2.json не может быть создан: unknown encoding no-such-encoding"));
}

}  // namespace
}  // namespace hs::test
