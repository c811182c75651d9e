#include "core/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hs
