#include "core/letter_case.h"

#include <gtest/gtest.h>

#include <clocale>

namespace hs {
namespace {

TEST(LetterCase, FirstCharacterUpperTheRestLowerAcrossScripts) {
  // The process locale is "C", where the C library changes only ASCII: the
  // rule must not depend on it.
  ASSERT_STREQ("C", std::setlocale(LC_CTYPE, nullptr));
  const struct {
    const char* text;
    const char* capitalised;
    const char* lower;
  } cases[] = {
      {"podbor", "Podbor", "podbor"},
      {"PODBOR", "Podbor", "podbor"},
      {"приход", "Приход", "приход"},
      {"ПРИХОД", "Приход", "приход"},
      {"ёЖИК", "Ёжик", "ёжик"},
      {"ΣΊΣΥΦΟΣ", "Σίσυφοσ", "σίσυφοσ"},  // one character for one: no final sigma
      {"éCOLE", "École", "école"},
      {"žALOBA", "Žaloba", "žaloba"},
      {"ßX", "ßx", "ßx"},                    // no one-character upper case
      {"\xF0\x90\x90\xA8X", "\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},  // Deseret, beyond U+FFFF
      {"7-Й", "7-й", "7-й"},
      {"", "", ""},
      // Bytes that are not UTF-8 stay as they are, each one character.
      {"\xC3(AB", "\xC3(ab", "\xC3(ab"},
      {"\xFF\xD0\x9F", "\xFF\xD0\xBF", "\xFF\xD0\xBF"},
      {"\xED\xA0\x80Z", "\xED\xA0\x80z", "\xED\xA0\x80z"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.capitalised, capitalised(c.text));
    EXPECT_EQ(c.lower, lower_cased(c.text));
  }
}

}  // namespace
}  // namespace hs
