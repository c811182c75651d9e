// A simulated handheld for exchange tests: a WebSocket client on
// /tsd/{device id} with a virtual file store (DataBase.db, settings.json,
// Config/config.json, media/templates/...) that answers the server's
// commands the way the handheld application does.
#pragma once

#include "core/json_text.h"
#include "support/ws_client.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hs::test {

class HandheldSim {
 public:
  // `device_id` empty: connects on "/tsd/" with nothing after it; over TLS
  // with `tls`.
  HandheldSim(unsigned short port, std::string device_id, const std::optional<ClientTls>& tls = {});

  std::map<std::string, std::string> files;  // name -> bytes
  json settings = json::object();            // reported in the reply to beginExchange
  json config = json::object();
  bool report_device_id = true;               // put deviceId into the beginExchange reply
  std::optional<std::string> reported_id;     // reported instead of the id in the path
  bool report_conf = true;                    // put settings and config into it

  // Called for each command before the standard answer; return a reply to
  // send instead (for failures), or nothing to answer normally.
  std::function<std::optional<json>(const json& command)> intercept;
  // Same, with the reply's text as it is to go out (benchmarks prepare a
  // database-sized reply once).
  std::function<std::optional<std::string>(const json& command)> intercept_text;
  // Sees each message's text before it is parsed; a reply returned here is
  // sent as it is and the message is not parsed at all (benchmarks skip
  // parsing the upload's parts this way).
  std::function<std::optional<std::string>(const std::string& text)> intercept_raw;

  // Every serverData message received, in order (benchmarks turn keeping
  // them off: a database upload is a hundred messages of a megabyte each).
  std::vector<json> commands;
  bool keep_commands = true;
  std::vector<std::string> command_names() const;
  // Other messages (users counts, status).
  std::vector<json> others;

  void send_start_request();
  // Answers commands until the reply to "stopExchange" has gone, or until
  // no command comes for `idle`. Returns true when the exchange ended with
  // stopExchange.
  bool serve(std::chrono::milliseconds idle = 10s);
  // Start request + serve.
  bool run_exchange(std::chrono::milliseconds idle = 10s);

  // Handles one incoming message; returns the command name (empty for
  // other messages).
  std::string handle_one(std::chrono::milliseconds timeout = 10s);

  WsClient& client() { return *client_; }
  const json& session() const { return session_; }  // from the last command
  // Why serve() stopped early.
  const std::string& last_error() const { return last_error_; }

 private:
  json answer(const json& command);

  std::unique_ptr<WsClient> client_;
  std::string device_id_;
  json session_;
  // The file being read (opened) and the one being written (created).
  std::string open_name_;
  std::string create_name_;
  std::string create_text_;  // base64 text written so far
  std::string last_error_;
};

}  // namespace hs::test
