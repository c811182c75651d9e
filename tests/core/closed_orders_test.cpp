#include "core/closed_orders.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

json documents(std::initializer_list<json> titles) {
  json out = json::array();
  for (const json& title : titles) {
    json document = json::object();
    if (!title.is_null()) document["title"] = title;
    document["type"] = "podbor";
    out.push_back(document);
  }
  return out;
}

json titles_of(const json& kept) {
  json out = json::array();
  for (const json& document : kept) out.push_back(document.contains("title") ? document["title"] : json());
  return out;
}

TEST(ClosedOrdersAdmit, IncomingDocumentsOfTitlesTakenOutBeforeOrNowAreDropped) {
  ClosedOrders closed;
  const struct {
    const char* name;
    json taken_out;
    json incoming;
    json kept;
  } steps[] = {
      {"nothing taken out yet", documents({}), documents({"A", "B"}), json::array({"A", "B"})},
      {"taken out in the same step", documents({"A"}), documents({"A", "B"}), json::array({"B"})},
      {"taken out in an earlier step, whatever the type", documents({}), documents({"A"}), json::array()},
      {"a document without a title counts as the title \"\"", documents({"", "C"}), documents({nullptr, "C", "D"}),
       json::array({"D"})},
      {"incoming that is not a list gives none", documents({"E"}), json::object(), json::array()},
  };
  std::uint64_t last_turn = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    std::uint64_t turn = 99;
    EXPECT_EQ(steps[i].kept, titles_of(closed.admit(steps[i].taken_out, steps[i].incoming, &turn)));
    // Each step has its own turn, in the order the steps came.
    EXPECT_EQ(i, turn);
    last_turn = turn;
  }
  EXPECT_EQ(4u, last_turn);
  for (const char* title : {"A", "", "C", "E"}) EXPECT_TRUE(closed.contains(title)) << title;
  EXPECT_FALSE(closed.contains("B"));
}

}  // namespace
}  // namespace hs
