#include "server/connection_settings.h"

#include "core/port.h"

#include <stdexcept>

namespace hs {
namespace {

// A byte count from server.connection: a whole number above 0.
std::size_t byte_limit(const json& settings, std::string_view key, std::size_t fallback) {
  json value = value_or(settings, "server.connection." + std::string(key), fallback);
  if (value.is_number_integer() && value.get<long long>() > 0) return static_cast<std::size_t>(value.get<long long>());
  if (value.is_number_unsigned() && value.get<unsigned long long>() > 0) return value.get<std::size_t>();
  throw std::runtime_error("server.connection." + std::string(key) + " must be a whole number of bytes above 0, not " +
                           message_text(value));
}

}  // namespace

ConnectionSettings connection_settings(const json& settings) {
  ConnectionSettings out;
  json ip = value_or(settings, "server.connection.ip", out.address);
  if (ip.is_null()) ip = "";
  if (!ip.is_string()) throw std::runtime_error("server.connection.ip must be a text, not " + message_text(ip));
  out.address = ip.get<std::string>();

  json port = value_or(settings, "server.connection.port", out.port);
  const std::optional<long long> number =
      port_number(port, {.fraction = PortForms::Fraction::whole_only, .texts = true});
  if (!number || !is_port(*number))
    throw std::runtime_error("server.connection.port must be a whole number from 0 to 65535, not " +
                             message_text(port));
  out.port = static_cast<unsigned short>(*number);

  const json* timeout = member_path(settings, "server.connection.timeout");
  if (timeout && timeout->is_number() && timeout->get<double>() >= 0) {
    out.ping_timeout = std::chrono::milliseconds(static_cast<long long>(timeout->get<double>() * 1000));
  } else if (timeout && timeout->is_null()) {
    out.ping_timeout.reset();
  } else if (timeout) {
    throw std::runtime_error("server.connection.timeout must be a number of seconds, not " + message_text(*timeout));
  }
  json handshake = value_or(settings, "server.connection.handshake_timeout", WS_HANDSHAKE_TIMEOUT_DEFAULT);
  if (!handshake.is_number() || !(handshake.get<double>() > 0) || handshake.get<double>() > 86400)
    throw std::runtime_error("server.connection.handshake_timeout must be a number of seconds above 0, not " +
                             message_text(handshake));
  out.handshake_timeout = std::chrono::milliseconds(static_cast<long long>(handshake.get<double>() * 1000));
  out.max_queued_bytes = byte_limit(settings, "max_queued_bytes", out.max_queued_bytes);
  out.max_incoming_bytes = byte_limit(settings, "max_incoming_bytes", out.max_incoming_bytes);
  return out;
}

}  // namespace hs
