#include "fleet/api.h"

namespace hs {

const std::map<std::string, ApiHandler, std::less<>>& API_REQUESTS_ROUTES() {
  static const std::map<std::string, ApiHandler, std::less<>> routes = {};
  return routes;
}

void route_request(const ConnectionPtr& connection, json& data) {
  const json* action = member(data, "action");
  const auto& routes = API_REQUESTS_ROUTES();
  if (action && action->is_string()) {
    if (auto it = routes.find(action->get_ref<const std::string&>()); it != routes.end()) {
      it->second(data, connection);
      return;
    }
  }
  json reply = json::object();
  reply["action"] = "status";
  reply["message"] = "неизвестное событие";
  user_send_messsage(*connection, reply, true);
}

}  // namespace hs
