#include "sync/gs1.h"

#include "core/config.h"

#include <string_view>

namespace hs {

std::optional<std::string> parse_sn(const json& sn) {
  if (!sn.is_string()) return std::nullopt;
  std::string_view text = sn.get_ref<const std::string&>();
  std::size_t separator = text.find(SN_GROUP_SEPARATOR);
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view group = text.substr(0, separator);
  // "01", the GTIN-14, then the serial's application identifier "21".
  if (group.size() < 18 || group.substr(0, 2) != "01" || group.substr(16, 2) != "21") return std::nullopt;
  return std::string(group.substr(2, 14));
}

}  // namespace hs
