#include "server/request_target.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

TEST(RequestTarget, EveryTokenParameterGoesAndThePathStaysThePathAskedFor) {
  const struct {
    const char* target;
    const char* stripped;
  } cases[] = {
      {"/api?token=T", "/api"},
      {"/API?token=T", "/API"},
      {"/api/?token=T", "/api/"},
      {"/api;token=T", "/api;"},  // still not "/api": a handheld path stays one
      {"/api;token=T;v=2", "/api;v=2"},
      {"/tsd/x;token=T/y", "/tsd/x;/y"},
      {"/tsd/x?token=T", "/tsd/x"},
      {"/tsd/x?a=1&token=T&b=2", "/tsd/x?a=1&b=2"},
      {"/tsd/x?token=T&b=2", "/tsd/x?b=2"},
      {"/tsd/x?a=1;token=T", "/tsd/x?a=1"},
      {"/tsd/x?%74oken=T&%74%6F%6B%65%6E=T&token=U", "/tsd/x"},
      {"/tsd/x?Token=T", "/tsd/x"},
      {"/tsd/x?token%3DT", "/tsd/x"},
      {"/tsd/x?token", "/tsd/x"},
      {"/tsd/x?a=%zz&token=T", "/tsd/x"},  // a broken escape hides what the query holds
      {"/tsd/x?a=1&b=%zz", "/tsd/x"},
      {"/tsd/x;%7zoken=T", "/tsd/x;"},
      {"/tsd/x?tokens=1&my_token=2&a=token", "/tsd/x?tokens=1&my_token=2&a=token"},
      {"/tsd/x?&a=1&&b", "/tsd/x?&a=1&&b"},
      {"/api?", "/api?"},
      {"/api", "/api"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.stripped, strip_token(c.target));
  }
}

}  // namespace
}  // namespace hs
