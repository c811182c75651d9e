// The management API on "/api": routes each request by its `action`.
// Event-loop thread only.
#pragma once

#include "core/users.h"

#include <functional>
#include <map>
#include <string>

namespace hs {

using ApiHandler = std::function<void(json& data, const ConnectionPtr& connection)>;

// Action name -> handler.
const std::map<std::string, ApiHandler, std::less<>>& API_REQUESTS_ROUTES();

// Calls the handler of the request's `action`, or replies
// {"action": "status", "message": "неизвестное событие"} (keep_conn true).
void route_request(const ConnectionPtr& connection, json& data);

}  // namespace hs
