#include "files/safe_template.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(SafeTemplateTest, DollarFormsFollowTheTemplateRules) {
  const json item = {{"barcode", "460"}, {"quantity", 2.5}, {"count", 3}, {"whole", 2.0},
                     {"_x1", "u"},       {"tricky", "$barcode"}};
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"$$", "$"},
      {"$$barcode", "$barcode"},
      {"$1 $ a", "$1 $ a"},
      {"${barcode}x", "460x"},
      {"$barcodex", ""},
      {"$barcode-$quantity", "460-2.5"},
      {"$count;$whole", "3;2.0"},
      {"$Barcode", ""},
      {"${bar code} ${} ${1x}", "${bar code} ${} ${1x}"},
      {"${barcode", "${barcode"},
      {"end$", "end$"},
      {"$_x1", "u"},
      {"$tricky", "$barcode"},
      {"Привет $barcode", "Привет 460"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, SafeTemplate(c.text).safe_substitute(item));
  }
}

}  // namespace
}  // namespace hs
