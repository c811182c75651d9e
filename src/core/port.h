// Port numbers as settings, requests, table entries and the console write
// them: one reader for all of them, each caller saying which written forms
// it takes, and the TCP range. Pure; any thread.
#pragma once

#include "core/json_text.h"

#include <optional>
#include <string_view>

namespace hs {

inline constexpr long long PORT_NUMBER_MAX = 65535;

struct PortForms {
  // A number with a fraction: refused, taken only when its value is whole
  // (4000.0), or cut to its whole part (4000.7 reads 4000).
  enum class Fraction { refused, whole_only, cut };
  Fraction fraction = Fraction::refused;
  bool texts = false;       // a text of decimal digits ("4000")
  bool text_space = true;   // white space around such a text
  bool text_sign = false;   // a + or - before its digits
};

// The whole number `value` stands for in the forms given, or nothing. Not
// checked against the TCP range; numbers beyond a 64-bit integer are
// nothing.
std::optional<long long> port_number(const json& value, const PortForms& forms);
// The same for a text on its own (`forms.texts` is implied).
std::optional<long long> port_number_text(std::string_view text, const PortForms& forms);

// 0 to 65535.
bool is_port(long long number);

}  // namespace hs
