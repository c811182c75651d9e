#include "files/queue_writer.h"

#include "files/encoding.h"
#include "files_fixture.h"

#include <thread>

namespace hs::test {
namespace {

using namespace std::chrono_literals;

json doc(const std::string& title) {
  return json{{"title", title}, {"type", "podbor"}, {"list", json::array({{{"barcode", "460"}, {"quantity", 2}}})}};
}

class QueueWriterTest : public FilesFixture {
 protected:
  std::filesystem::path orders() const { return dir / "orders_out.json"; }
  // The file's text as the writer's encoding gives it back.
  std::string file_text(const std::string& encoding = "windows-1251") const {
    return Encoding::named(encoding).decode(read_file(orders()));
  }
  // Runs the writer's steps until its queue is empty.
  static void drain(QueueWriter& writer) {
    for (int i = 0; i < 20 && writer.pending(); ++i) writer.work(0ms);
  }
  std::size_t count_logged(const std::string& text) const {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_F(QueueWriterTest, AppendWritesPrettyListWithCyrillicAsWindows1251Letters) {
  QueueWriter writer(orders(), "windows-1251");
  json document = doc("Приход 7");
  writer.add(json::array({document}));
  EXPECT_FALSE(std::filesystem::exists(orders())) << "only the writer thread writes";
  drain(writer);
  EXPECT_EQ(Encoding::named("windows-1251").encode(pretty_text(json::array({document}))), read_file(orders()));
  EXPECT_NE(std::string::npos, read_file(orders()).find("\xCF\xF0\xE8\xF5\xEE\xE4"));  // "Приход"
}

TEST_F(QueueWriterTest, MissingOrEmptiedFileStartsAgainFromTheAppend) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {{"no file", nullptr}, {"empty", ""}, {"blank", " \n"}, {"empty list", "[]"}, {"empty record", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(orders());
    if (c.content) write_file(orders(), c.content);
    QueueWriter writer(orders(), "windows-1251");
    writer.add(json::array());
    drain(writer);
    EXPECT_EQ("[]", read_file(orders()));
    writer.add(json::array({doc("1")}));
    drain(writer);
    EXPECT_EQ(pretty_text(json::array({doc("1")})), file_text());
  }
}

TEST_F(QueueWriterTest, AppendsBeforeTheWriterWakesBuildOnEachOther) {
  write_file(orders(), pretty_text(json::array({doc("A")})));
  QueueWriter writer(orders(), "windows-1251");
  writer.add(json::array({doc("B")}));
  writer.add(json::array({doc("C"), doc("D")}));
  EXPECT_EQ(2u, writer.pending());
  drain(writer);
  EXPECT_EQ(pretty_text(json::array({doc("A"), doc("B"), doc("C"), doc("D")})), file_text());
}

// An append onto the writer's own text (queued, or the file as it last
// wrote it) adds its documents' text; whatever the way, the file is the
// whole list's pretty form, and a file changed or removed meanwhile is read
// again. Each append that finds the queue empty reads the file once.
TEST_F(QueueWriterTest, EveryAppendLeavesTheWholeListsTextWhateverItBuildsOn) {
  for (const char* encoding : {"windows-1251", "utf-8", "cp866", "utf-16"}) {
    SCOPED_TRACE(encoding);
    std::filesystem::remove(orders());
    const Encoding enc = Encoding::named(encoding);
    QueueWriter writer(orders(), encoding);
    json expected = json::array();
    auto append = [&](json documents) {
      for (const json& d : documents) expected.push_back(d);
      writer.add(documents);
    };
    auto written = [&] {
      drain(writer);
      return read_file(orders()) == enc.encode(pretty_text(expected));
    };
    const std::size_t reads_before = count_logged("Reading and parsing file:");
    append(json::array());
    EXPECT_TRUE(written());
    append(json::array({doc("Приход 1")}));
    EXPECT_TRUE(written());
    append(json::array());
    append(json::array({doc("2"), doc("Расход 3")}));
    append(json::array({doc("4")}));
    EXPECT_TRUE(written());
    append(json::array({doc("5")}));
    EXPECT_TRUE(written());
    EXPECT_EQ(4u, count_logged("Reading and parsing file:") - reads_before);
    // The accounting side took every document but the first and wrote the
    // file in its own form.
    write_file(orders(), enc.encode(compact_text(json::array({doc("Приход 1")}))));
    expected = json::array({doc("Приход 1")});
    append(json::array({doc("6")}));
    EXPECT_TRUE(written());
    std::filesystem::remove(orders());
    expected = json::array();
    append(json::array({doc("7")}));
    EXPECT_TRUE(written());
    EXPECT_EQ(6u, count_logged("Reading and parsing file:") - reads_before);
  }
}

TEST_F(QueueWriterTest, FileThatCannotBeTakenAsAListIsNeverReplaced) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"malformed", "[{\"title\": \"1\""},
      {"record with members", "{\"a\": 1}"},
      {"text", "\"orders\""},
      {"number", "5"},
      {"byte windows-1251 leaves undefined", "[\"\x98\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(orders(), c.content);
    QueueWriter writer(orders(), "windows-1251");
    writer.add(json::array({doc("lost")}));
    EXPECT_EQ(0u, writer.pending());
    EXPECT_EQ(c.content, read_file(orders()));
  }
  EXPECT_TRUE(logged("Unable to build json"));
  EXPECT_TRUE(logged("documents not written: lost"));
}

TEST_F(QueueWriterTest, AppendThatTheEncodingCannotHoldLeavesTheFile) {
  const std::string before = pretty_text(json::array({doc("A")}));
  const struct {
    const char* encoding;
    const char* title;
  } cases[] = {{"windows-1251", "漢字"}, {"windows-1251", "é"}, {"no-such-encoding", "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + std::string(" ") + c.title);
    write_file(orders(), before);
    QueueWriter writer(orders(), c.encoding);
    writer.add(json::array({doc(c.title)}));
    EXPECT_EQ(0u, writer.pending());
    EXPECT_EQ(before, read_file(orders()));
  }
  EXPECT_TRUE(logged("Unable to build json"));
}

TEST_F(QueueWriterTest, Utf8WriterReadsBackAFileWithByteOrderMark) {
  write_file(orders(), "\xEF\xBB\xBF" + pretty_text(json::array({doc("Ёж")})));
  QueueWriter writer(orders(), "utf-8");
  writer.add(json::array({doc("B")}));
  drain(writer);
  EXPECT_EQ(pretty_text(json::array({doc("Ёж"), doc("B")})), file_text("utf-8"));
}

TEST_F(QueueWriterTest, FailedWriteIsRetriedThenGivenUpAndLaterTextsStillWritten) {
  std::filesystem::path folder = dir / "later";
  QueueWriter writer(folder / "orders_out.json", "windows-1251", 3, 0ms);
  writer.add(json::array({doc("1")}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.work(0ms));
  EXPECT_EQ(0u, writer.pending());
  EXPECT_TRUE(logged("given up after 3 attempts, 1 documents not written"));

  std::filesystem::create_directory(folder);
  writer.add(json::array({doc("2")}));
  EXPECT_TRUE(writer.work(0ms));
  EXPECT_EQ(pretty_text(json::array({doc("2")})), read_file(folder / "orders_out.json"));
}

TEST_F(QueueWriterTest, FailedTextIsCarriedByTheAppendQueuedBehindIt) {
  std::filesystem::path folder = dir / "later";
  QueueWriter writer(folder / "orders_out.json", "windows-1251", 100, 1h);
  writer.add(json::array({doc("1")}));
  EXPECT_FALSE(writer.work(0ms));
  std::filesystem::create_directory(folder);
  writer.add(json::array({doc("2")}));
  // The first text waits an hour for its retry; the second holds it whole.
  EXPECT_TRUE(writer.work(0ms));
  EXPECT_EQ(0u, writer.pending());
  EXPECT_EQ(pretty_text(json::array({doc("1"), doc("2")})), read_file(folder / "orders_out.json"));
}

// The status page's view of the writer: failing from a refused append or a
// failed write until the next text is written, which is when it recovered.
TEST_F(QueueWriterTest, HealthSaysFailingUntilTheNextWriteThenWhenItRecovered) {
  std::filesystem::path folder = dir / "later";
  QueueWriter writer(folder / "orders_out.json", "windows-1251", 100, 0ms);
  QueueWriter::Health health = writer.health();
  EXPECT_FALSE(health.failing);
  EXPECT_FALSE(health.last_failure);
  EXPECT_EQ("", health.recovered);

  writer.add(json::array({doc("1")}));
  EXPECT_FALSE(writer.work(0ms));  // no folder yet
  health = writer.health();
  EXPECT_TRUE(health.failing);
  ASSERT_TRUE(health.last_failure);
  EXPECT_NE(std::string::npos, health.last_failure->text.find("Unable to write file"));
  EXPECT_EQ("", health.recovered);

  std::filesystem::create_directory(folder);
  EXPECT_TRUE(writer.work(0ms));
  health = writer.health();
  EXPECT_FALSE(health.failing);
  EXPECT_GE(health.recovered, health.last_failure->time);

  // An append refused (the file cannot be read) fails it again; a later
  // append that is written recovers it once more.
  write_file(folder / "orders_out.json", "{broken");
  writer.add(json::array({doc("2")}));
  health = writer.health();
  EXPECT_TRUE(health.failing);
  EXPECT_NE(std::string::npos, health.last_failure->text.find("cannot be read"));
  write_file(folder / "orders_out.json", "[]");
  writer.add(json::array({doc("3")}));
  EXPECT_TRUE(writer.health().failing);  // queued, not written yet
  EXPECT_TRUE(writer.work(0ms));
  EXPECT_FALSE(writer.health().failing);
  EXPECT_GE(writer.health().recovered, health.last_failure->time);
}

TEST_F(QueueWriterTest, AppendsRacingTheWriterThreadLoseNothing) {
  QueueWriter writer(orders(), "windows-1251");
  std::jthread worker([&](std::stop_token stop) { file_write_worker({&writer}, stop); });
  json expected = json::array();
  for (int i = 0; i < 60; ++i) {
    writer.add(json::array({doc(std::to_string(i))}));
    expected.push_back(doc(std::to_string(i)));
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  }
  EXPECT_TRUE(writer.finish(10s));
  EXPECT_EQ(pretty_text(expected), file_text());
}

TEST_F(QueueWriterTest, FinishFlushesWhatIsQueuedThenStopsWriting) {
  QueueWriter writer(orders(), "windows-1251");
  std::jthread worker([&](std::stop_token stop) { file_write_worker({&writer}, stop); });
  writer.add(json::array({doc("1")}));
  writer.add(json::array({doc("2")}));
  EXPECT_TRUE(writer.finish(10s));
  EXPECT_EQ(pretty_text(json::array({doc("1"), doc("2")})), file_text());

  writer.add(json::array({doc("3")}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pretty_text(json::array({doc("1"), doc("2")})), file_text()) << "nothing is written after the shutdown";
}

TEST_F(QueueWriterTest, FinishGivesUpAfterItsBoundWhenTheFileCannotBeWritten) {
  QueueWriter writer(dir / "missing" / "orders_out.json", "windows-1251", 1000, 10ms);
  std::jthread worker([&](std::stop_token stop) { file_write_worker({&writer}, stop); });
  writer.add(json::array({doc("1")}));
  EXPECT_FALSE(writer.finish(300ms));
  EXPECT_TRUE(logged("queued texts not written before shutdown"));
}

}  // namespace
}  // namespace hs::test

namespace hs::test {
namespace {

using namespace std::chrono_literals;

TEST_F(QueueWriterTest, WrittenCallbackRunsOnlyOnceItsDocumentsAreOnDisk) {
  std::filesystem::path folder = dir / "later";
  QueueWriter writer(folder / "orders_out.json", "windows-1251", 2, 0ms);
  int first = 0, second = 0, lost = 0, given_up = 0;
  auto give_up = [&] { ++given_up; };
  writer.add(json::array({doc("1")}), [&] { ++first; }, give_up);
  EXPECT_FALSE(writer.work(0ms));
  std::filesystem::create_directory(folder);
  writer.add(json::array({doc("2")}), [&] { ++second; }, give_up);
  EXPECT_EQ(0, first);
  // The failed first text gives way to the second, which carries its documents.
  EXPECT_TRUE(writer.work(0ms));
  EXPECT_EQ(1, first);
  EXPECT_EQ(1, second);
  EXPECT_EQ(0, given_up) << "carried by the second text, not given up";

  std::filesystem::remove_all(folder);
  writer.add(json::array({doc("3")}), [&] { ++lost; }, give_up);
  writer.work(0ms);
  EXPECT_EQ(0, given_up) << "one attempt of two";
  writer.work(0ms);
  EXPECT_EQ(0u, writer.pending());
  EXPECT_EQ(0, lost) << "given up: never reported as written";
  EXPECT_EQ(1, given_up);

  // A refused append reports at once.
  std::filesystem::create_directory(folder);
  write_file(folder / "orders_out.json", "{\"a\": 1}");
  writer.add(json::array({doc("4")}), [&] { ++lost; }, give_up);
  EXPECT_EQ(2, given_up);
  EXPECT_EQ(0u, writer.pending());
}

TEST_F(QueueWriterTest, WritingCallbackSeesEachAttemptsBytesBeforeTheyReplaceTheFile) {
  std::filesystem::path folder = dir / "later";
  QueueWriter writer(folder / "orders_out.json", "windows-1251", 2, 0ms);
  std::vector<std::string> noted_first, noted_second;
  bool on_disk_when_noted = false;
  writer.add(json::array({doc("1")}), {}, {}, [&](std::string_view bytes) { noted_first.emplace_back(bytes); });
  EXPECT_FALSE(writer.work(0ms));
  ASSERT_EQ(1u, noted_first.size()) << "noted before the attempt that failed";
  std::filesystem::create_directory(folder);
  writer.add(json::array({doc("2")}), {}, {}, [&](std::string_view bytes) {
    noted_second.emplace_back(bytes);
    on_disk_when_noted = std::filesystem::exists(folder / "orders_out.json");
  });
  EXPECT_TRUE(writer.work(0ms));
  // The second text carries the first's documents, and so its note.
  ASSERT_EQ(2u, noted_first.size());
  ASSERT_EQ(1u, noted_second.size());
  EXPECT_EQ(read_file(folder / "orders_out.json"), noted_first[1]);
  EXPECT_EQ(noted_second[0], noted_first[1]);
  EXPECT_FALSE(on_disk_when_noted);
}

}  // namespace
}  // namespace hs::test
