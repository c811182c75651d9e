#include "core/json_text.h"

#include "core/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace hs {
namespace {

TEST(JsonText, MessageFormKeepsOrderAndEscapesNonAscii) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"({"b": 1, "a": [true, null, "x"]})"},
      {R"({"t": "Привет"})", R"({"t": "\u041f\u0440\u0438\u0432\u0435\u0442"})"},
      {R"({"e": "😀"})", R"({"e": "\ud83d\ude00"})"},
      {R"({"q": "a\"b\\c\n\t\r\b\f\u0001"})", R"({"q": "a\"b\\c\n\t\r\b\f\u0001"})"},
      {R"({"n": {"m": {}}, "l": []})", R"({"n": {"m": {}}, "l": []})"},
      {R"({"i": -12, "u": 18446744073709551615, "d": 2.5, "w": 3.0})",
       R"({"i": -12, "u": 18446744073709551615, "d": 2.5, "w": 3.0})"},
      {"{\"del\": \"\x7f\"}", "{\"del\": \"\x7f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.expected, message_text(parse_json(c.input)));
  }
}

// Plain runs are found eight bytes a step: a character to escape must be
// caught wherever it falls in a word, in both forms.
TEST(JsonText, EscapesFoundAtEveryPlaceInALongText) {
  const struct {
    const char* special;
    const char* message;  // as the message form writes it
    const char* orders;   // as the forms that keep non-ASCII write it
  } cases[] = {
      {"\"", "\\\"", "\\\""},    {"\\", "\\\\", "\\\\"},     {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"}, {"\x1f", "\\u001f", "\\u001f"}, {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},         {"й", "\\u0439", "й"},
      {"\xc2\xa0", "\\u00a0", "\xc2\xa0"}, {"\xd0", "\\ufffd", "\xd0"},  // a lead byte without its second byte
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(std::string(c.message) + " at " + std::to_string(at));
      std::string head(at, 'a'), tail(20 - at, 'b');
      json text = head + c.special + tail;
      EXPECT_EQ("\"" + head + c.message + tail + "\"", message_text(text));
      EXPECT_EQ("\"" + head + c.orders + tail + "\"", compact_text(text));
    }
  }
}

// Texts are written through a buffer: long texts and long runs of escapes
// come out whole and in order across its edges.
TEST(JsonText, LongTextsComeOutWhole) {
  std::string letters, escaped, plain(5000, 'x');
  for (int i = 0; i < 700; ++i) {
    letters += "жz";
    escaped += "\\u0436z";
  }
  json record = {{"a", letters}, {"b", plain}, {"c", json::array({letters, 1, -2, 3.5, true, nullptr})}};
  EXPECT_EQ("{\"a\": \"" + escaped + "\", \"b\": \"" + plain + "\", \"c\": [\"" + escaped +
                "\", 1, -2, 3.5, true, null]}",
            message_text(record));
  EXPECT_EQ(letters.size() + 2, compact_text(json(letters)).size());
}

TEST(JsonText, SettingsFormSortsIndentsAndEscapes) {
  json record = parse_json(R"({"zeta": {"b": [1, {"y": 2, "x": "й"}], "a": {}}, "Alpha": [], "alpha": null})");
  EXPECT_EQ(
      "{\n"
      "    \"Alpha\": [],\n"
      "    \"alpha\": null,\n"
      "    \"zeta\": {\n"
      "        \"a\": {},\n"
      "        \"b\": [\n"
      "            1,\n"
      "            {\n"
      "                \"x\": \"\\u0439\",\n"
      "                \"y\": 2\n"
      "            }\n"
      "        ]\n"
      "    }\n"
      "}",
      settings_text(record));
}

TEST(JsonText, SortingIsByCodePoint) {
  json record = parse_json(R"({"я": 1, "z": 2, "Z": 3, "ё": 4, "😀": 5, "": 6})");
  EXPECT_EQ(R"({"": 6, "Z": 3, "z": 2, "я": 1, "ё": 4, "😀": 5})", to_text(record, {true, -1, false}));
}

TEST(JsonText, OrdersFormsKeepNonAscii) {
  json record = parse_json(R"({"title": "Заказ \"1\"", "list": [{"q": 1.5}]})");
  EXPECT_EQ(R"({"title": "Заказ \"1\"", "list": [{"q": 1.5}]})", compact_text(record));
  EXPECT_EQ("{\n    \"list\": [\n        {\n            \"q\": 1.5\n        }\n    ],\n    \"title\": \"Заказ \\\"1\\\"\"\n}",
            pretty_text(record));
}

TEST(JsonText, DoublesInShortestRoundTripForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},       {1.0, "1.0"},     {2.5, "2.5"},
      {0.1, "0.1"},       {1e-4, "0.0001"},     {1e-5, "1e-05"},  {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {0.30000000000000004, "0.30000000000000004"},
      {-7.25, "-7.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, number_text(c.value));
    EXPECT_EQ(c.value, std::stod(number_text(c.value)));
  }
}

TEST(JsonText, ParseKeepsNumberKindsAndLastDuplicate) {
  json record = parse_json(R"( {"a": 1, "b": 1.0, "a": 2, "big": 123456789012345678901234567890} )");
  EXPECT_TRUE(record["a"].is_number_integer());
  EXPECT_EQ(2, record["a"]);
  EXPECT_EQ("a", record.begin().key());
  EXPECT_TRUE(record["b"].is_number_float());
  EXPECT_TRUE(record["big"].is_number_float());
}

TEST(JsonText, ParseRejectsWhatIsNotOneJsonValue) {
  for (const char* bad : {"", "{", "{} x", "\xEF\xBB\xBF{}", "{'a': 1}", "[1,]", "\"\xff\"", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_json(bad), JsonError);
  }
  EXPECT_EQ(json(5), parse_json(" 5 "));
  EXPECT_EQ(json("x"), parse_json("\"x\""));
}

TEST(JsonText, ParseUnescapesStrings) {
  EXPECT_EQ("a\"\n\xd0\x99\xf0\x9f\x98\x80", parse_json(R"(["a\"\n\u0419\ud83d\ude00"])")[0].get<std::string>());
}

TEST(JsonText, Truthiness) {
  const struct {
    const char* value;
    bool truthy;
  } cases[] = {{"null", false}, {"false", false}, {"0", false},  {"0.0", false}, {"\"\"", false},
               {"[]", false},   {"{}", false},    {"true", true}, {"1", true},    {"-0.5", true},
               {"\"0\"", true}, {"[0]", true},    {"{\"a\": null}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.truthy, truthy(parse_json(c.value)));
  }
}

TEST(JsonText, DottedLookupTellsAbsentFromNull) {
  json record = parse_json(R"({"server": {"sync-format": {"type": null}, "x": 1}})");
  EXPECT_EQ(nullptr, member_path(record, "server.sync-format.folder"));
  ASSERT_NE(nullptr, member_path(record, "server.sync-format.type"));
  EXPECT_TRUE(member_path(record, "server.sync-format.type")->is_null());
  EXPECT_EQ(nullptr, member_path(record, "server.x.y"));
  EXPECT_EQ(json("goods"), value_or(record, "server.sync-format.folder", "goods"));
  EXPECT_TRUE(value_or(record, "server.sync-format.type", "json").is_null());
}

TEST(JsonText, PreviewLimitStopsEarly) {
  json record = {{"data", std::string(10'000'000, 'A')}, {"tail", 1}};
  std::string text = to_text(record, {false, -1, false, 600});
  EXPECT_LE(text.size(), 620u);
  EXPECT_EQ(0u, text.find("{\"data\": \"AAAA"));
}

// `depth` lists, or records under "k", around `inner`.
std::string nested(std::size_t depth, const std::string& inner, bool records = false) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += records ? "{\"k\": " : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += records ? "}" : "]";
  return text;
}

// An integer past 64 bits sends the text to the second parser; it must
// keep the limit the first one keeps, to the level.
constexpr const char* BIG = "123456789012345678901234567890";

TEST(JsonText, OneDepthLimitWhicheverParserReadsTheText) {
  const std::size_t limit = JSON_MAX_DEPTH;
  const struct {
    std::size_t depth;  // lists and records around the innermost value
    std::string text;
  } cases[] = {
      {limit, nested(limit, "")},
      {limit + 1, nested(limit + 1, "")},
      {limit, nested(limit, "1")},
      {limit + 1, nested(limit + 1, "1")},
      {limit, nested(limit, BIG)},
      {limit + 1, nested(limit + 1, BIG)},
      {limit, nested(limit - 1, "{}", true)},
      {limit + 1, nested(limit, "{}", true)},
      {limit, nested(limit, BIG, true)},
      {limit + 1, nested(limit + 1, BIG, true)},
      // The big integer ahead of the nesting, and after it.
      {limit, "[" + std::string(BIG) + ", " + nested(limit - 1, "1") + "]"},
      {limit + 1, "[" + std::string(BIG) + ", " + nested(limit, "1") + "]"},
      {limit + 1, "[" + nested(limit, "1") + ", " + BIG + "]"},
      {50'000, "{\"action\": \"add_handheld\", \"ip\": " + std::string(BIG) + ", \"port\": " + nested(50'000, "") + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " deep: " + c.text.substr(0, 60));
    if (c.depth <= limit) {
      json value;
      ASSERT_NO_THROW(value = parse_json(c.text));
      // Whatever a parse returns, every form writes and reads back.
      for (const std::string& text : {message_text(value), compact_text(value)}) EXPECT_EQ(value, parse_json(text));
      EXPECT_EQ(message_text(value), message_text(parse_json(pretty_text(value))));
      EXPECT_EQ(message_text(value), message_text(parse_json(settings_text(value))));
    } else {
      EXPECT_THROW(parse_json(c.text), JsonError);
    }
  }
}

// A record parsed at the limit and then wrapped (a session in a message)
// would make a text no parse reads back.
TEST(JsonText, WholeFormsRefuseWhatCouldNotBeReadBackPreviewsCut) {
  json value = parse_json(nested(JSON_MAX_DEPTH, "1"));
  json deeper = json::array({value});
  EXPECT_EQ(JSON_MAX_DEPTH + 1, nesting_depth(deeper));
  EXPECT_EQ(0u, nesting_depth(json(1)));
  EXPECT_EQ(1u, nesting_depth(json::array()));
  EXPECT_THROW(settings_text(deeper), JsonError);
  EXPECT_THROW(message_text(deeper), JsonError);
  EXPECT_THROW(pretty_text(deeper), JsonError);
  EXPECT_THROW(compact_text(deeper), JsonError);
  EXPECT_EQ(std::string(50, '['), to_text(deeper, {false, -1, true, 50}).substr(0, 50));
}

// Either parser; a big integer last makes it the second.
TEST(JsonText, RepeatedNameKeepsFirstPlaceAndLastValueInSmallAndLargeRecords) {
  for (std::size_t members : {3, 13, 40, 5000}) {
    for (bool fallback : {false, true}) {
      SCOPED_TRACE(std::to_string(members) + (fallback ? " members, second parser" : " members"));
      std::string text = "{";
      for (std::size_t i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
      text += R"("m1": {"again": [1]}, "m0": "last", "m1": 7, "tail": )";
      text += fallback ? BIG : "0";
      text += "}";
      json record = parse_json(text);
      ASSERT_EQ(members + 1, record.size());
      auto it = record.begin();
      EXPECT_EQ("m0", it.key());
      EXPECT_EQ("last", record["m0"]);
      EXPECT_EQ("m1", (++it).key());
      EXPECT_EQ(7, record["m1"]);
      std::size_t i = 0;
      for (auto m = record.begin(); i < members; ++m, ++i) EXPECT_EQ("m" + std::to_string(i), m.key());
      EXPECT_EQ("tail", std::prev(record.end()).key());
      EXPECT_EQ(fallback, record["tail"].is_number_float());
    }
  }
}

// A text of a database's size is read in two stages, its text buffer made
// present in between (core/region_pages.h); it must read as the same text
// with one piece of its filler does, or fail with the same error.
TEST(JsonText, TextsPastTheRegionSizeReadAsSmallOnes) {
  const struct {
    const char *head, *piece, *tail;
  } cases[] = {
      {R"({"action": "bench", "data": ")", "QUJD+/9z", R"("})"},
      {R"({"data": ")", R"(a\"\\\n\u0419\ud83d\ude00/)", R"(", "n": 1})"},
      {R"([")", R"(", "", ")", R"("])"},
      {R"({"data": ")", "QUJD", R"(", "tail": 123456789012345678901234567890})"},
      {R"({"data": ")", "QUJD", R"(\x"})"},
      {R"({"data": ")", "QUJD", R"(\ud800"})"},
      {R"({"data": ")", "QUJD", "\xff\"}"},
      {R"({"data": ")", "QUJD", "\x01\"}"},
      {R"({"data": ")", "QUJD", R"("} x)"},
      {R"({"data": ")", "QUJD", R"(})"},
      {R"({"data": ")", "QUJD", R"(", "n": [1,]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head) + c.piece + c.tail);
    auto text = [&](std::size_t pieces) {
      std::string out = c.head;
      for (std::size_t i = 0; i < pieces; ++i) out += c.piece;
      return out + c.tail;
    };
    const std::string small = text(1), large = text((std::size_t(17) << 20) / std::strlen(c.piece));
    std::string error;
    try {
      parse_json(small);
    } catch (const JsonError& e) {
      error = e.what();
    }
    if (error.empty()) {
      EXPECT_EQ(json::parse(large), parse_json(large));
    } else {
      try {
        parse_json(large);
        ADD_FAILURE() << "read: " << error;
      } catch (const JsonError& e) {
        EXPECT_EQ(error, e.what());
      }
    }
  }
}

// A list read item after item gives its earlier items' memory back as it
// goes (a goods file's list, several megabytes), and every item from the
// point forgotten up to still reads as parse_json reads it: numbers of each
// kind, texts short and long, records and lists.
TEST(JsonList, ItemsLeftAfterTheForgottenOnesStayWhole) {
  std::string text = "[";
  const std::size_t count = 60000;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ", ";
    switch (i % 4) {
      case 0: text += R"({"barcode": ")" + std::to_string(i) + R"(", "title": "Молоко )" + std::to_string(i) + R"(", "additional": {"n": )" + std::to_string(i) + "}}"; break;
      case 1: text += std::to_string(i) + ".5"; break;
      case 2: text += "[" + std::to_string(i) + ", \"" + std::string(i % 300, 'x') + "\", null]"; break;
      default: text += "\"" + std::to_string(i) + "\""; break;
    }
  }
  text += "]";
  ASSERT_GT(text.size(), std::size_t(3) << 20);
  const json expected = parse_json(text);
  JsonList list = JsonList::parse(text);
  ASSERT_EQ(count, list.size());
  for (std::size_t from = 0; from < count; from += 997) {
    list.forget_items_before(from);
    list.forget_items_before(from / 2);  // backwards: nothing
    for (std::size_t i = from; i < std::min(count, from + 997); ++i)
      ASSERT_EQ(compact_text(expected[i]), compact_text(list.item(i))) << "item " << i << " after forgetting " << from;
  }
  list.forget_items_before(count);
}

// A list held compact gives, item by item and whole, what parse_json
// reads from the same text, numbers of each kind and texts of every length
// included; a list past the depth limit fails as parse_json fails.
TEST(JsonList, ItemsAreWhatParseJsonReads) {
  auto nested = [](std::size_t depth, const char* inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const std::string long_text(5000, 'x');
  const struct {
    std::string text;
    bool list;
  } cases[] = {
      {R"([{"barcode": "1", "title": "Молоко", "additional": {"unit": "шт", "n": 2}}, {"b": 1, "b": 2, "a": 3}])", true},
      {R"([-12, 18446744073709551615, 2.5, 3.0, 1e300, true, false, null, "", "\u0000\"\\", {}, []])", true},
      {"[\"" + long_text + "\", {\"" + long_text + "\": [\"😀\"]}, \"end\"]", true},
      {"[]", true},
      {" [ 1 ,{\"a\" :[ ]} ] \n", true},
      {nested(JSON_MAX_DEPTH, "1"), true},
      {"[" + nested(JSON_MAX_DEPTH - 1, "") + "]", true},
      // An integer past 64 bits: the second parser's.
      {R"([{"n": 123456789012345678901234567890}, "x"])", true},
      {R"({"a": [1, 2]})", false},
      {"17", false},
      {"\"[]\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const json expected = parse_json(c.text);
    const JsonList list = JsonList::parse(c.text);
    EXPECT_EQ(c.list, list.is_list());
    EXPECT_EQ(c.list ? expected.size() : 0, list.size());
    // The texts tell a number's kind (3.0 is not 3), which == would not.
    EXPECT_EQ(compact_text(expected), compact_text(list.value()));
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(compact_text(expected[i]), compact_text(list.item(i)));
  }
  for (const std::string& bad :
       {nested(JSON_MAX_DEPTH + 1, "1"), "[" + nested(JSON_MAX_DEPTH, "") + "]", std::string("[1, "),
        std::string("\xEF\xBB\xBF[]"), std::string("[1] 2")}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_THROW(parse_json(bad), JsonError);
    EXPECT_THROW(JsonList::parse(bad), JsonError);
  }
}

}  // namespace
}  // namespace hs
