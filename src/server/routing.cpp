#include "server/routing.h"

#include "core/log.h"
#include "exchange/data_exchange.h"
#include "exchange/history.h"
#include "fleet/api.h"

namespace hs {

void route_message(const ConnectionPtr& connection, std::string_view request_path, json& record) {
  if (request_path == "/api") route_request(connection, record);
  else tsd(connection, record);
}

void connection_ending(Connection& connection, const json& session, const std::string& error) {
  watch_connection_end(connection, session, error.empty() ? "" : "Websocket routine error " + error);
}

void tsd(const ConnectionPtr& connection, json& record) {
  const json* action = member(record, "action");
  if (!action || !truthy(*action) || (action->is_string() && action->get_ref<const std::string&>() == "download")) {
    update_data(connection, record);
    return;
  }
  // Records can be database-sized: the line shows their head.
  log_as(LogKind::warning, "Неизвестное событие", record_preview(record));
}

}  // namespace hs
