#include "files/text_import.h"

#include "core/config.h"
#include "files/encoding.h"

#include "files_fixture.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace hs::test {
namespace {

class TextImportTest : public FilesFixture {
 protected:
  // Reads `bytes` as the goods file through [pattern, fields].
  json import(const std::string& bytes, const std::string& pattern, const std::string& fields,
              const std::string& encoding = "utf-8") {
    (*SETTINGS)["server"]["templates"]["in"]["goods"] = json::array({pattern, fields});
    write_file(dir / "goods.txt", bytes);
    return load_txt_binary(dir / "goods.txt", "goods", *SETTINGS, encoding);
  }

  std::size_t times_logged(const std::string& line) const {
    const std::string text = log_text();
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
};

// Line n of a large goods file. Every value carries the line's number, so a
// record taken from the wrong line or put out of order shows.
std::string goods_line(std::size_t n) {
  return std::to_string(n) + ";" + UTF8_PRIVET + " " + std::to_string(n) + ";u" + std::to_string(n % 7);
}

// Lines enough for well over a megabyte in windows-1251 as in utf-8: a file
// that large is cut into chunks and imported on several threads.
constexpr std::size_t LARGE_LINES = 80000;

// Record by record, naming the first that differs rather than printing
// tens of thousands.
void expect_same_records(const json& expected, const json& got) {
  ASSERT_TRUE(expected.is_array() && got.is_array());
  std::size_t common = std::min(expected.size(), got.size());
  for (std::size_t i = 0; i < common; ++i)
    if (expected[i] != got[i]) {
      ADD_FAILURE() << "record " << i << ": expected " << expected[i].dump() << ", got " << got[i].dump();
      return;
    }
  EXPECT_EQ(expected.size(), got.size());
}

TEST_F(TextImportTest, FieldListsBuildRecordsInFieldOrder) {
  const std::string abc = "^(\\w+);(\\w+);(\\w+)", ab = "^(\\w+);(\\w+)";
  const struct {
    std::string fields, pattern;
    json record;  // null: no records at all
  } cases[] = {
      {"barcode, additional[unit], additional[weight]", abc,
       json{{"barcode", "A"}, {"additional", {{"unit", "B"}, {"weight", "C"}}}}},
      {"x[a][p], x[a][q]", ab, json{{"x", {{"a", {{"q", "B"}}}}}}},
      {"name, name", ab, nullptr},
      {"barcode, title", abc, json{{"barcode", "A"}, {"title", "B"}}},
      {"barcode, title, cell, user", abc, nullptr},
      {"title,barcode", ab, json{{"title", "A"}, {"barcode", "B"}}},
      {"a[], b", ab, json{{"a", {{"", "A"}}}, {"b", "B"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    json expected = c.record.is_null() ? json::array() : json::array({c.record, c.record});
    EXPECT_EQ(expected, import("A;B;C\nA;B;C\n", c.pattern, c.fields));
  }
}

TEST_F(TextImportTest, FailingLineKeepsTheRecordsBeforeItAndDropsTheRest) {
  testing::internal::CaptureStdout();
  json records = import("1;x\n2\n3;y\n", "^(\\d+)(;\\w+)?", "barcode, extra");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(json::array({{{"barcode", "1"}, {"extra", ";x"}}}), records);
  EXPECT_NE(std::string::npos, console.find("Error on line ")) << console;
  EXPECT_TRUE(logged("Unable to parse template ^(\\d+)(;\\w+)? group 2 took no part in the match"));
}

TEST_F(TextImportTest, ValuesLoseUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(json::array({{{"barcode", "460"}, {"title", "Milk 1 l"}}}),
            import("  460 ;\u00A0Milk 1 l \u3000\t\n", "^([^;]*);(.*)$", "barcode, title"));
}

TEST_F(TextImportTest, EveryKindOfLineEndEndsALineAndDollarMatchesBeforeIt) {
  json records = import("1;a\r2;b\r\n3;c\n4;d", "^(\\d+);(\\w+)$", "barcode, title");
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(json({{"barcode", "2"}, {"title", "b"}}), records[1]);
  EXPECT_EQ(json({{"barcode", "4"}, {"title", "d"}}), records[3]);
}

TEST_F(TextImportTest, PatternIsSearchedAnywhereInTheLineWithUnicodeClasses) {
  const struct {
    std::string line, pattern;
    json value;  // null: the line does not match
  } cases[] = {
      {"code 460 end", "(\\d+)", "460"},
      {"code 460 end", "^(\\d+)", nullptr},
      {"\u0663\u0664", "^(\\d+)$", "\u0663\u0664"},  // Arabic-Indic digits
      {"Жук-1", "^(\\w+)", "Жук"},
      {"a\u2003b", "a(\\s)b", ""},  // an em space matches \s, then is trimmed
      {"ABC", "(abc)", nullptr},   // letter case counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.line);
    json expected = c.value.is_null() ? json::array() : json::array({{{"v", c.value}}});
    EXPECT_EQ(expected, import(c.line + "\n", c.pattern, "v"));
  }
}

TEST_F(TextImportTest, FileThatCannotBeDecodedGivesNoRecords) {
  const struct {
    const char* name;
    std::string bytes, encoding;
    json expected;
  } cases[] = {
      {"windows-1251 Cyrillic", "1;" + CP1251_PRIVET + "\n", "windows-1251", json::array({{{"v", UTF8_PRIVET}}})},
      {"byte windows-1251 leaves undefined", "1;ok\n2;\x98\n", "windows-1251", json::array()},
      {"windows-1251 bytes read as utf-8", "1;ok\n2;" + CP1251_PRIVET + "\n", "utf-8", json::array()},
      {"byte-order mark stays in the first line", "\xEF\xBB\xBF" "1;a\n2;" + UTF8_PRIVET + "\n", "utf-8",
       json::array({{{"v", UTF8_PRIVET}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, import(c.bytes, "^\\d+;(.+)$", "v", c.encoding));
  }
  EXPECT_TRUE(logged("Unable to parse template ^\\d+;(.+)$ cannot decode byte 0x98 at position 7 as windows-1251"));
}

TEST_F(TextImportTest, LargeWindows1251FileGivesTheRecordsOfItsUtf8Twin) {
  // Large enough to be decoded a line at a time; every kind of line end,
  // letters of two and three UTF-8 bytes, spaces to trim.
  std::string utf8;
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (int i = 0; i < 6000; ++i)
    utf8 += std::to_string(i) + "; " + UTF8_PRIVET + " \u20AC" + std::to_string(i) + " " + ends[i % 3];
  const std::string cp1251 = Encoding::named("windows-1251").encode(utf8);
  ASSERT_GT(cp1251.size(), 100000u);
  json expected = import(utf8, "^(\\d+);(.*)$", "barcode, title");
  ASSERT_EQ(6000u, expected.size());
  EXPECT_EQ(json({{"barcode", "5999"}, {"title", UTF8_PRIVET + " \u20AC5999"}}), expected.back());
  EXPECT_EQ(expected, import(cp1251, "^(\\d+);(.*)$", "barcode, title", "windows-1251"));
  // An undefined byte anywhere stops the file before any line is read.
  EXPECT_EQ(json::array(), import(cp1251 + "\x98\n", "^(\\d+);(.*)$", "barcode, title", "windows-1251"));
  EXPECT_TRUE(logged("Unable to parse template ^(\\d+);(.*)$ cannot decode byte 0x98 at position " +
                     std::to_string(cp1251.size()) + " as windows-1251"));
}

TEST_F(TextImportTest, LargeFileGivesTheRecordsOfItsSmallPiecesInFileOrder) {
  const std::string pattern = "^(\\d+);([^;]*);([^;]*)$", fields = "barcode, title, additional[unit]";
  const struct {
    const char* encoding;
    bool mixed_ends;  // LF, CR LF and lone CR in turn, else LF only
  } cases[] = {{"utf-8", false}, {"windows-1251", true}, {"utf-8", true}};
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.mixed_ends ? ", mixed line ends" : ""));
    const Encoding encoding = Encoding::named(c.encoding);
    // The same lines cut into pieces of under a megabyte, each read on the
    // calling thread alone.
    std::string pieces[4];
    for (std::size_t n = 0; n < LARGE_LINES; ++n)
      pieces[n * std::size(pieces) / LARGE_LINES] += goods_line(n) + (c.mixed_ends ? ends[n % 3] : "\n");
    json expected = json::array();
    for (const std::string& piece : pieces) {
      const std::string bytes = encoding.encode(piece);
      ASSERT_LT(bytes.size(), 1u << 20);
      for (json& record : import(bytes, pattern, fields, c.encoding)) expected.push_back(std::move(record));
    }
    ASSERT_EQ(LARGE_LINES, expected.size());
    EXPECT_EQ(json({{"barcode", "79999"}, {"title", UTF8_PRIVET + " 79999"}, {"additional", {{"unit", "u3"}}}}),
              expected.back());
    const std::string whole = encoding.encode(pieces[0] + pieces[1] + pieces[2] + pieces[3]);
    ASSERT_GT(whole.size(), 1u << 20);
    expect_same_records(expected, import(whole, pattern, fields, c.encoding));
  }
  EXPECT_FALSE(logged("Unable to parse template"));
}

TEST_F(TextImportTest, FailingLineInALargeFileKeepsExactlyTheRecordsBeforeItAndIsReportedAsInASmallOne) {
  const std::string unit = "^(\\d+);([^;]*);(u\\d+)?", bad = "^(\\d+);([^;]*);(bad)$";
  const struct {
    const char* failure;
    std::string pattern, fields, encoding;
    std::string bad_end;  // follows the failing line's number
    std::string error;
  } templates[] = {
      {"group that took no part", unit, "barcode, title, additional[unit]", "utf-8", ";x;v",
       "group 3 took no part in the match"},
      {"group that took no part", unit, "barcode, title, additional[unit]", "windows-1251", ";x;v",
       "group 3 took no part in the match"},
      {"match error", "(*LIMIT_MATCH=10000)^(\\d+);([^;]*);((?:\\w+)+)$", "barcode, title, additional[unit]",
       "utf-8", ";x;" + std::string(40, 'a') + "!", "match limit exceeded"},
      // Only the failing line matches these two: there are no records
      // before it, and the report comes from whichever chunk holds it.
      {"fewer values than fields", bad, "barcode, title, additional[unit], cell", "utf-8", ";x;bad",
       "4 fields but 3 values"},
      {"repeated name that holds a text", bad, "barcode, title, title[unit]", "utf-8", ";x;bad",
       "field title repeats, and its values are not both records"},
  };
  // The numbers of the failing lines: deep in a late chunk; in an early
  // chunk with the later ones fine; in both, where the earlier one wins;
  // the very first line; the very last, which has no line feed.
  const std::vector<std::size_t> placements[] = {
      {LARGE_LINES * 9 / 10}, {LARGE_LINES / 20}, {LARGE_LINES / 20, LARGE_LINES * 9 / 10}, {0}, {LARGE_LINES - 1}};
  for (const auto& t : templates) {
    SCOPED_TRACE(std::string(t.failure) + " in " + t.encoding);
    const Encoding encoding = Encoding::named(t.encoding);
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < LARGE_LINES; ++n) lines.push_back(goods_line(n));
    auto file = [&](const std::vector<std::string>& of) {
      std::string text;
      for (const std::string& line : of) text += line + (&line == &of.back() ? "" : "\n");
      return encoding.encode(text);
    };
    const std::size_t failures_before = times_logged("Unable to parse template");
    const json clean = import(file(lines), t.pattern, t.fields, t.encoding);
    ASSERT_EQ(failures_before, times_logged("Unable to parse template"));
    for (const auto& failing : placements) {
      SCOPED_TRACE("failing lines from " + std::to_string(failing.front()));
      std::vector<std::string> damaged = lines;
      for (std::size_t n : failing) damaged[n] = std::to_string(n) + t.bad_end;
      const std::string bytes = file(damaged);
      ASSERT_GT(bytes.size(), 1u << 20);

      const std::string report = "Unable to parse template " + t.pattern + " " + t.error;
      const std::size_t reported_before = times_logged(report);
      testing::internal::CaptureStdout();
      const json records = import(bytes, t.pattern, t.fields, t.encoding);
      const std::string console = testing::internal::GetCapturedStdout();
      EXPECT_EQ(reported_before + 1, times_logged(report));

      json expected = json::array();
      for (const json& record : clean)
        if (std::stoul(record["barcode"].get<std::string>()) < failing.front()) expected.push_back(record);
      expect_same_records(expected, records);

      // The same failing line alone in a small file.
      testing::internal::CaptureStdout();
      EXPECT_EQ(json::array(), import(file({damaged[failing.front()]}), t.pattern, t.fields, t.encoding));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), console);
      EXPECT_NE(std::string::npos, console.find("Error on line ")) << console;
    }
  }
}

TEST_F(TextImportTest, BadPatternOrMissingFileIsLoggedWithNoRecords) {
  EXPECT_EQ(json::array(), import("1\n", "(\\d+", "v"));
  EXPECT_TRUE(logged("Unable to parse template (\\d+ missing closing parenthesis"));
  (*SETTINGS)["server"]["templates"]["in"]["users"] = json::array({"(\\d+)", "v"});
  EXPECT_EQ(json::array(), load_txt_binary(dir / "absent.txt", "users", *SETTINGS, "utf-8"));
  EXPECT_TRUE(logged("Reading and parsing file " + (dir / "absent.txt").string() + " using template users"));
  EXPECT_TRUE(logged("Unable to parse template (\\d+) [Errno 2]"));
}

TEST_F(TextImportTest, UnsetOrEmptyTemplateReadsNothingAndWrongShapeIsAConfigurationFault) {
  write_file(dir / "cells.txt", "A-01\n");
  const struct {
    json entry;  // null here: absent
    bool throws;
  } cases[] = {
      {nullptr, false},
      {json::array({"", "title"}), false},
      {json::array({"(\\S+)", ""}), false},
      {json::array({json(nullptr), "title"}), false},
      {json::array({"(\\S+)"}), true},
      {json::array({"(\\S+)", "title", "x"}), true},
      {json::object({{"a", 1}, {"b", 2}}), true},
      {json::array({"(\\S+)", 5}), true},
      {5, true},
      // One key more than a JSON text's records may nest under a record in a list.
      {json::array({"(\\S+)", "a" + [] {
                      std::string keys;
                      for (std::size_t i = 0; i < JSON_MAX_DEPTH - 1; ++i) keys += "[k]";
                      return keys;
                    }()}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump().substr(0, 80));
    json settings = {{"server", {{"templates", {{"in", json::object()}}}}}};
    if (!c.entry.is_null()) settings["server"]["templates"]["in"]["cells"] = c.entry;
    if (c.throws) {
      EXPECT_THROW(load_txt_binary(dir / "cells.txt", "cells", settings, "utf-8"), std::runtime_error);
    } else {
      EXPECT_EQ(json::array(), load_txt_binary(dir / "cells.txt", "cells", settings, "utf-8"));
    }
  }
  EXPECT_FALSE(logged("Unable to parse template"));
}

TEST_F(TextImportTest, TextFilesEncodingFallsBackToWindows1251) {
  const struct {
    json setting;  // null: absent
    const char* settled;
  } cases[] = {{"utf-8", "utf-8"}, {"cp866", "cp866"}, {"klingon", "windows-1251"}, {5, "windows-1251"},
               {"", "windows-1251"}, {nullptr, "windows-1251"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    json settings = json::object();
    if (!c.setting.is_null()) settings["server"]["sync-format"]["encoding"] = c.setting;
    EXPECT_EQ(c.settled, settle_text_files_encoding(settings));
  }
}

}  // namespace
}  // namespace hs::test
