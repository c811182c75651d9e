#include "support/handheld_sim.h"

#include "core/base64.h"

#include <stdexcept>

namespace hs::test {

HandheldSim::HandheldSim(unsigned short port, std::string device_id, const std::optional<ClientTls>& tls)
    : client_(std::make_unique<WsClient>(port, "/tsd/" + device_id, 10s, Headers{}, tls)),
      device_id_(std::move(device_id)) {}

std::vector<std::string> HandheldSim::command_names() const {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.value("command", ""));
  return out;
}

void HandheldSim::send_start_request() { client_->send_json({{"event", "clientData"}, {"action", "download"}}); }

json HandheldSim::answer(const json& command) {
  const std::string name = command.value("command", "");
  json reply = {{"success", true}};
  if (name == "beginExchange") {
    if (report_device_id) reply["deviceId"] = reported_id.value_or(device_id_);
    if (report_conf) {
      reply["settings"] = settings;
      reply["config"] = config;
    }
  } else if (name == "copyFile") {
    files[command["dest"].get<std::string>()] = files.at(command["name"].get<std::string>());
  } else if (name == "openFile") {
    open_name_ = command["name"].get<std::string>();
    reply["length"] = files.at(open_name_).size();
  } else if (name == "readFile") {
    const std::string& content = files.count(open_name_) ? files.at(open_name_) : files.at("DataBase.db");
    // Replies can reach the server out of step (a restart in between), so
    // odd requests are read as "the whole file".
    std::size_t offset = command.value("offset", json(0)).is_number_unsigned() ? command["offset"].get<std::size_t>() : 0;
    std::size_t length = command.value("length", json(nullptr)).is_number_unsigned() ? command["length"].get<std::size_t>()
                                                                                       : content.size();
    reply["data"] = base64_encode(content.substr(std::min(offset, content.size()), length));
  } else if (name == "closeFile") {
    if (!create_name_.empty()) {
      std::string bytes = base64_decode_lenient(create_text_);
      if (create_name_ == "settings.json") settings = parse_json(bytes);
      if (create_name_ == "Config/config.json") config = parse_json(bytes);
      files[create_name_] = std::move(bytes);
      create_name_.clear();
      create_text_.clear();
    }
    open_name_.clear();
  } else if (name == "removeFile") {
    files.erase(command["name"].get<std::string>());
  } else if (name == "createFile") {
    create_name_ = command["name"].get<std::string>();
    create_text_.clear();
  } else if (name == "writeFile") {
    std::size_t offset = command["offset"].get<std::size_t>();
    const std::string& data = command["data"].get_ref<const std::string&>();
    if (create_text_.size() < offset) throw std::runtime_error("writeFile leaves a gap");
    create_text_.replace(offset, std::string::npos, data);
  }
  return reply;
}

std::string HandheldSim::handle_one(std::chrono::milliseconds timeout) {
  std::string text = client_->read_text(timeout);
  if (intercept_raw) {
    if (std::optional<std::string> reply = intercept_raw(text)) {
      client_->send_text(*reply);
      return "(raw)";
    }
  }
  json message = parse_json(text);
  if (message.value("event", "") != "serverData") {
    others.push_back(message);
    return "";
  }
  if (keep_commands) commands.push_back(message);
  session_ = std::move(message["session"]);
  if (intercept_text) {
    if (std::optional<std::string> text = intercept_text(message)) {
      client_->send_text(*text);
      return message["command"].get<std::string>();
    }
  }
  std::optional<json> reply;
  if (intercept) reply = intercept(message);
  client_->send_json(reply ? *reply : answer(message));
  return message["command"].get<std::string>();
}

bool HandheldSim::serve(std::chrono::milliseconds idle) {
  for (;;) {
    std::string name;
    try {
      name = handle_one(idle);
    } catch (const std::exception& e) {
      last_error_ = e.what();
      return false;
    }
    if (name == "stopExchange") return true;
  }
}

bool HandheldSim::run_exchange(std::chrono::milliseconds idle) {
  send_start_request();
  return serve(idle);
}

}  // namespace hs::test
