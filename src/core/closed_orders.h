// CLOSED_ORDERS: the titles of the documents taken out of handhelds during
// this run, kept until restart so that a document closed on any handheld
// never comes back as new work, whatever its type. Never written to disk.
// One for the run, in the synchronisations' shared inputs (sync/sync.h).
//
// Any thread: synchronisations run on several workers at once and meet
// here. Each meets the set once, in one step (admit()): the titles it took
// out join the set and its incoming documents are sifted against it under
// the same lock. The order of those steps is the order in which the
// synchronisations count as having run one after another: one whose step
// comes later drops every title an earlier one took out, and nothing it
// took out is seen by anyone before its step (its documents reach the
// accounting side later still). Delivery takes its turns in the same step
// (Delivery::take_turn), so that it keeps that order too.
#pragma once

#include "core/json_text.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace hs {

class ClosedOrders {
 public:
  // The `title` of every document of `orders_out` joins the set; returns
  // the documents of `incoming` (a list; anything else gives none) whose
  // title ("" when absent or not a text) is not in the set afterwards, in
  // order.
  json admit(const json& orders_out, const json& incoming);

  bool contains(const std::string& title) const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> titles_;
};

}  // namespace hs
