#include "core/closed_orders.h"

namespace hs {

json ClosedOrders::admit(const json& orders_out, const json& incoming) {
  json kept = json::array();
  std::lock_guard lock(mutex_);
  for (const auto& document : orders_out) {
    const json* title = member(document, "title");
    if (title && title->is_string()) titles_.insert(title->get<std::string>());
  }
  if (!incoming.is_array()) return kept;
  for (const auto& document : incoming) {
    const json* title = member(document, "title");
    const std::string text = title && title->is_string() ? title->get<std::string>() : "";
    if (!titles_.count(text)) kept.push_back(document);
  }
  return kept;
}

bool ClosedOrders::contains(const std::string& title) const {
  std::lock_guard lock(mutex_);
  return titles_.count(title) > 0;
}

std::size_t ClosedOrders::size() const {
  std::lock_guard lock(mutex_);
  return titles_.size();
}

void ClosedOrders::clear() {
  std::lock_guard lock(mutex_);
  titles_.clear();
}

}  // namespace hs
