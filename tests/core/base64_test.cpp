#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>

namespace hs {
namespace {

// A device that leaves out the padding sends a last group of two or three
// characters; it decodes like the padded form (a buffer sized for whole
// groups only was overrun by the short group's bytes).
TEST(Base64, LastGroupWithoutPaddingDecodesLikeThePaddedForm) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"QQ", "A"},          {"QQ==", "A"},         {"QUI", "AB"},          {"QUI=", "AB"},
      {"QUJD", "ABC"},      {"QUJDRA", "ABCD"},    {"QUJDREU", "ABCDE"},   {"QUJDREVG", "ABCDEF"},
      {"QUJD\r\nREU", "ABCDE"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, base64_decode_lenient(c.text));
  }
}

TEST(Base64, GroupOfOneCharacterIsRefused) {
  for (const char* text : {"Q", "QUJDR", "QUJD\nR"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base64_decode_lenient(text), std::invalid_argument);
  }
}

TEST(Base64, EncodedBytesOfEveryLengthDecodeBack) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(bytes, base64_decode_lenient(base64_encode(bytes))) << n;
    bytes.push_back(static_cast<char>(n * 37));
  }
}

TEST(Base64, PlainTextDecodesIntoABufferSizedUpFront) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;  // nothing: not plain
    std::optional<std::size_t> size;
  } cases[] = {
      {"", "", 0},           {"QQ==", "A", 1},        {"QQ", "A", 1},         {"QUI=", "AB", 2},
      {"QUJD", "ABC", 3},    {"QUJDREU", "ABCDE", 5}, {"Q", std::nullopt, std::nullopt},
      {"QU\nJ", std::nullopt, 3},  // sized as plain, refused at the line break
      {"QU=D", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.size, base64_plain_size(c.text));
    std::string out(c.size.value_or(0), '\0');
    EXPECT_EQ(c.bytes.has_value(), base64_decode_plain(c.text, out.data()));
    if (c.bytes) {
      EXPECT_EQ(*c.bytes, out);
    }
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.text, base64_encode(c.bytes));
  }
}

// Database-sized texts are worked in slices on several threads: the slices
// must meet without a seam, and a stray character anywhere in the text
// must still send it through the lenient decoder.
TEST(Base64, DatabaseSizedTextsCodeLikeTheirPieces) {
  std::mt19937 random(7);
  std::string bytes(12'000'001, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  std::string pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 3000) pieces += base64_encode(std::string_view(bytes).substr(at, 3000));
  std::string text = base64_encode(bytes);
  ASSERT_EQ(pieces, text);
  EXPECT_EQ(bytes, base64_decode_lenient(text));

  for (std::size_t at : {std::size_t{5}, text.size() / 2 + 1, text.size() - 3}) {
    SCOPED_TRACE(at);
    std::string broken = text;
    broken.insert(at, "\r\n");
    EXPECT_EQ(bytes, base64_decode_lenient(broken));
  }
  std::string unpadded = text.substr(0, text.rfind('=') == std::string::npos ? text.size() : text.find('='));
  EXPECT_EQ(bytes, base64_decode_lenient(unpadded));
}

}  // namespace
}  // namespace hs
