#include "core/port.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

using Fraction = PortForms::Fraction;

// The forms the server's readers take: a setting, a management request, a
// table entry for the wake-up, the first-run dialogue's answer.
constexpr PortForms SETTING{.fraction = Fraction::whole_only, .texts = true};
constexpr PortForms REQUEST{.fraction = Fraction::cut, .texts = true, .text_sign = true};
constexpr PortForms ENTRY{};
constexpr PortForms ANSWER{.texts = true, .text_space = false};

TEST(PortNumber, EachReaderTakesItsOwnForms) {
  const struct {
    json value;
    PortForms forms;
    std::optional<long long> expected;
  } cases[] = {
      {4000, ENTRY, 4000},
      {-1, ENTRY, -1},  // the range is the caller's check
      {4000.0, ENTRY, std::nullopt},
      {4000.0, SETTING, 4000},
      {4000.7, SETTING, std::nullopt},
      {4000.7, REQUEST, 4000},
      {-4000.7, REQUEST, -4000},
      {1e300, REQUEST, std::nullopt},
      {"4000", ENTRY, std::nullopt},
      {"4000", SETTING, 4000},
      {" 4000\t", SETTING, 4000},
      {" 4000", ANSWER, std::nullopt},
      {"+4000", SETTING, std::nullopt},
      {"+4000", REQUEST, 4000},
      {"-1", REQUEST, -1},
      {"4 000", REQUEST, std::nullopt},
      {"", SETTING, std::nullopt},
      {"-", REQUEST, std::nullopt},
      {"4000.0", SETTING, std::nullopt},
      {"99999999999999999999", SETTING, std::nullopt},
      {json(18446744073709551615ull), ENTRY, std::nullopt},
      {true, SETTING, std::nullopt},
      {nullptr, SETTING, std::nullopt},
      {json::array({4000}), SETTING, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(c.expected, port_number(c.value, c.forms));
  }
}

TEST(PortNumber, TheRangeIsZeroTo65535) {
  for (long long n : {0LL, 1LL, 65535LL}) EXPECT_TRUE(is_port(n)) << n;
  for (long long n : {-1LL, 65536LL}) EXPECT_FALSE(is_port(n)) << n;
}

}  // namespace
}  // namespace hs
