// A plain HTTP/1.1 request to the server on loopback, for the status page
// tests: one request per connection, the whole answer read until the server
// closes it.
#pragma once

#include "core/json_text.h"

#include <string>

namespace hs::test {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The value of header `name` (any letter case), "" when absent.
  std::string header(const std::string& name) const;
  json body_json() const { return parse_json(body); }
};

// Throws when the server cannot be reached or answers nothing readable.
HttpAnswer http_get(unsigned short port, const std::string& target, const std::string& method = "GET");

}  // namespace hs::test
