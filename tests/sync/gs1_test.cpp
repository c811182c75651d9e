#include "sync/gs1.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(ParseSn, TakesTheGtinOfAGs1FirstGroup) {
  const std::string gs(1, '\x1d');
  const struct {
    json sn;
    std::optional<std::string> code;
  } cases[] = {
      {"0104600000000017" "21ABC123" + gs + "93ABCD" + gs + "3103000250", "04600000000017"},
      {"0104600000000017" "21" + gs, "04600000000017"},
      {"0104600000000017" "2" + gs, std::nullopt},          // 17 characters: no "21" in full
      {"0104600000000017" "21ABC123", std::nullopt},        // no separator
      {"0204600000000017" "21ABC123" + gs, std::nullopt},   // not "01"
      {"0104600000000017" "99ABC123" + gs, std::nullopt},   // no serial identifier
      {gs + "0104600000000017" "21ABC", std::nullopt},      // empty first group
      {12345, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn.dump());
    EXPECT_EQ(c.code, parse_sn(c.sn));
  }
}

}  // namespace
}  // namespace hs
