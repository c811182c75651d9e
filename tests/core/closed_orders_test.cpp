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
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.kept, titles_of(closed.admit(step.taken_out, step.incoming)));
  }
  for (const char* title : {"A", "", "C", "E"}) EXPECT_TRUE(closed.contains(title)) << title;
  EXPECT_FALSE(closed.contains("B"));
}

}  // namespace
}  // namespace hs
