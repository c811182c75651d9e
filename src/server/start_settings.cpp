#include "server/start_settings.h"

#include "core/config.h"

#include <stdexcept>

namespace hs {

std::chrono::seconds retry_interval(const json& settings) {
  json value = value_or(settings, "server.sync-format.retry_interval", OUTBOX_RETRY_INTERVAL_DEFAULT);
  if (value.is_number_integer() && value.get<long long>() >= 1 && value.get<long long>() <= 86400 * 365)
    return std::chrono::seconds(value.get<long long>());
  throw std::runtime_error("server.sync-format.retry_interval must be a whole number of seconds from 1, not " +
                           message_text(value));
}

}  // namespace hs
