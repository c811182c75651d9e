#include "files/encoding.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(EncodingTest, AcceptsIconvNamesAndCommonSpellingsOnly) {
  const struct {
    const char* name;
    bool known;
  } cases[] = {
      {"windows-1251", true}, {"WINDOWS-1251", true}, {"cp1251", true},  {"utf-8", true},
      {"utf8", true},         {"UTF_8", true},        {"cp866", true},   {"koi8-r", true},
      {"latin-1", true},      {"latin_1", true},      {"", false},       {"klingon", false},
      {"utf-8//TRANSLIT", false}, {"cp1251//IGNORE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.known, Encoding::find(c.name).has_value());
  }
  EXPECT_THROW(Encoding::named("klingon"), EncodingError);
}

TEST(EncodingTest, CyrillicRoundTripsThroughEachSingleByteEncoding) {
  const std::string text = "Приход 5 ёЁ";  // 11 characters
  for (const char* name : {"windows-1251", "cp866", "koi8-r"}) {
    SCOPED_TRACE(name);
    Encoding encoding = Encoding::named(name);
    std::string bytes = encoding.encode(text);
    EXPECT_EQ(11u, bytes.size());
    EXPECT_EQ(text, encoding.decode(bytes));
  }
  EXPECT_EQ("\xCF\xF0\xE8\xF5\xEE\xE4", Encoding::named("windows-1251").encode("Приход"));
  // A multi-byte encoding takes iconv's general path.
  Encoding gbk = Encoding::named("GBK");
  EXPECT_EQ("a漢字", gbk.decode(gbk.encode("a漢字")));
  EXPECT_EQ(5u, gbk.encode("a漢字").size());
}

TEST(EncodingTest, BytesOrCharactersOutsideTheEncodingAreErrors) {
  const struct {
    const char* name;
    bool decode;
    std::string input;
    const char* message;
  } cases[] = {
      {"windows-1251", true, "ab\x98", "cannot decode byte 0x98 at position 2 as windows-1251"},
      {"utf-8", true, "a\xFF", "cannot decode byte 0xff at position 1 as utf-8"},
      {"utf-8", true, "\xED\xA0\x80", "cannot decode byte 0xed at position 0 as utf-8"},  // a surrogate
      {"windows-1251", false, "a漢", "character '漢' (U+6F22) at position 1 cannot be encoded in windows-1251"},
      {"koi8-r", false, "é", "character 'é' (U+00E9) at position 0 cannot be encoded in koi8-r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Encoding encoding = Encoding::named(c.name);
    try {
      c.decode ? encoding.decode(c.input) : encoding.encode(c.input);
      ADD_FAILURE() << "no error";
    } catch (const EncodingError& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(EncodingTest, Utf8KeepsByteOrderMarkForTheCallerToJudge) {
  EXPECT_EQ("\xEF\xBB\xBF" "a", Encoding::named("utf-8").decode("\xEF\xBB\xBF" "a"));
  EXPECT_TRUE(starts_with_utf8_bom("\xEF\xBB\xBF" "a"));
  EXPECT_FALSE(starts_with_utf8_bom("\xEF\xBB"));
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {

TEST(EncodingTest, LargeTextsConvertAsSmallOnesDo) {
  // Past 64 KiB single-byte encodings convert through a table; the bytes and
  // the errors must be those of the small-text path.
  std::string piece = "Приход ёЁ №5 \"x\"\n", large;
  while (large.size() < (1 << 17)) large += piece;
  for (const char* name : {"windows-1251", "cp866"}) {
    SCOPED_TRACE(name);
    Encoding encoding = Encoding::named(name);
    std::string small_bytes = encoding.encode(piece), large_bytes = encoding.encode(large);
    ASSERT_EQ(0u, large_bytes.size() % small_bytes.size());
    EXPECT_EQ(small_bytes, large_bytes.substr(0, small_bytes.size()));
    EXPECT_EQ(large, encoding.decode(large_bytes));
  }
  Encoding cp1251 = Encoding::named("windows-1251");
  EXPECT_THROW(cp1251.encode(large + "漢"), EncodingError);
  EXPECT_THROW(cp1251.decode(cp1251.encode(large) + "\x98"), EncodingError);
}

TEST(EncodingTest, LargeTextCheckedForPiecesNamesItsFirstUndefinedByte) {
  // Whichever undefined byte comes first in the text, not in the encoding.
  const std::string ascii(1 << 17, 'a');
  const struct {
    const char* name;
    std::size_t at;
    std::string first, later;
    const char* message;
  } cases[] = {
      {"windows-1251", 70000, "\x98", "\x98", "cannot decode byte 0x98 at position 70000 as windows-1251"},
      {"windows-1252", 70001, "\x9D", "\x81", "cannot decode byte 0x9d at position 70001 as windows-1252"},
      {"windows-1252", 70002, "\x81", "\x9D", "cannot decode byte 0x81 at position 70002 as windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Encoding encoding = Encoding::named(c.name);
    std::string bytes = ascii;
    bytes.replace(c.at, 1, c.first);
    bytes.replace(c.at + 1000, 1, c.later);
    try {
      encoding.checked_piece_decoder(bytes);
      ADD_FAILURE() << "no error";
    } catch (const EncodingError& e) {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_TRUE(encoding.checked_piece_decoder(ascii));
  }
}

}  // namespace
}  // namespace hs
