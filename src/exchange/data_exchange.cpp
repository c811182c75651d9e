#include "exchange/data_exchange.h"

#include "core/log.h"

namespace hs {

void update_data(const ConnectionPtr& connection, json& record) {
  // The exchange step machine is not part of this build yet: the message is
  // only recorded, and the connection stays as it is.
  log_as(LogKind::warning, "Exchange handling is not available yet; message ignored:", record_preview(record));
}

}  // namespace hs
