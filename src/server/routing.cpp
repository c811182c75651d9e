#include "server/routing.h"

#include "core/log.h"
#include "exchange/data_exchange.h"
#include "exchange/history.h"
#include "fleet/api.h"

namespace hs {

std::optional<HeavyStep> route_message(SharedState& shared, const ConnectionPtr& connection,
                                       std::string_view request_path, json& record) {
  if (request_path != "/api") return tsd(shared, connection, record);
  route_request(shared, connection, record);
  return std::nullopt;
}

std::vector<ConnectionPtr> connections_touched(std::string_view request_path, const json& record) {
  if (request_path != "/api") return {};
  return sync_request_targets(record);
}

void connection_ending(SharedState& shared, Connection& connection, const json& session, const std::string& error) {
  exchange_connection_end(shared, connection, session, error.empty() ? "" : "Websocket routine error " + error);
}

std::optional<HeavyStep> tsd(SharedState& shared, const ConnectionPtr& connection, json& record) {
  const json* action = member(record, "action");
  if (!action || !truthy(*action) || (action->is_string() && action->get_ref<const std::string&>() == "download"))
    return update_data(shared, connection, record);
  // Records can be database-sized: the line shows their head.
  log_as(LogKind::warning, "Неизвестное событие", record_preview(record));
  return std::nullopt;
}

}  // namespace hs
