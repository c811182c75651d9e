#include "core/port.h"

#include <cmath>
#include <cstdint>

namespace hs {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Doubles of this size and beyond do not fit a 64-bit integer.
constexpr double INT64_BOUND = 9.2e18;

}  // namespace

std::optional<long long> port_number_text(std::string_view text, const PortForms& forms) {
  if (forms.text_space) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  }
  bool negative = false;
  if (forms.text_sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (static_cast<unsigned long long>(INT64_MAX) - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  long long number = static_cast<long long>(value);
  return negative ? -number : number;
}

std::optional<long long> port_number(const json& value, const PortForms& forms) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    const double whole = std::trunc(number);
    if (forms.fraction == PortForms::Fraction::refused) return std::nullopt;
    if (forms.fraction == PortForms::Fraction::whole_only && whole != number) return std::nullopt;
    if (!(std::fabs(whole) < INT64_BOUND)) return std::nullopt;
    return static_cast<long long>(whole);
  }
  if (value.is_string() && forms.texts) return port_number_text(value.get_ref<const std::string&>(), forms);
  return std::nullopt;
}

bool is_port(long long number) { return number >= 0 && number <= PORT_NUMBER_MAX; }

}  // namespace hs
