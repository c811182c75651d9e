#include "exchange/commands.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

std::vector<std::string> keys(const json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(HandheldCommands, MembersGoOutInWireOrder) {
  json session = {{"id", "s-1"}, {"deviceId", "dev"}, {"path", "tsd"}, {"current", {{"step", "beginExchange"}}}};
  const struct {
    json message;
    std::vector<std::string> keys;
  } cases[] = {
      {handheld_exchange_response(command::BEGIN_EXCHANGE, session, begin_exchange_members()),
       {"event", "id", "command", "session", "noRequest"}},
      {handheld_exchange_response(command::COPY_FILE, session, copy_file_members("DataBase.db", "db.db")),
       {"event", "id", "command", "session", "name", "dest"}},
      {handheld_exchange_response(command::READ_FILE, session, read_file_members(0, 10)),
       {"event", "id", "command", "session", "offset", "length"}},
      {handheld_exchange_response(command::CREATE_FILE, session, create_file_members("db.db", 7)),
       {"event", "id", "command", "session", "name", "length"}},
      {handheld_exchange_response(command::WRITE_FILE, session, write_file_members(1048576, "QUJD")),
       {"event", "id", "command", "session", "offset", "data"}},
      {handheld_exchange_response(command::CLOSE_FILE, session), {"event", "id", "command", "session"}},
      {handheld_exchange_response(command::STOP_EXCHANGE, session, stop_exchange_members(std::nullopt)),
       {"event", "id", "command", "session"}},
      {handheld_exchange_response(command::STOP_EXCHANGE, session, stop_exchange_members("db.db")),
       {"event", "id", "command", "session", "name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message["command"].get<std::string>());
    EXPECT_EQ(c.keys, keys(c.message));
    EXPECT_EQ("serverData", c.message["event"]);
    EXPECT_EQ(session, c.message["session"]);
  }
}

TEST(HandheldCommands, EveryMessageGetsAFreshId) {
  json a = handheld_exchange_response(command::CLOSE_FILE, json::object());
  json b = handheld_exchange_response(command::CLOSE_FILE, json::object());
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(36u, a["id"].get<std::string>().size());
}

}  // namespace
}  // namespace hs

namespace hs {
namespace {

TEST(HandheldCommands, WireTextIsTheEnvelopedMessage) {
  json session = {{"id", "s-1"}, {"deviceId", "Склад"}, {"orders_out", {{{"title", "Заказ"}, {"list", json::array()}}}}};
  std::string data = "QUJD\"\\";  // escapes too, though base64 never needs them
  std::string text = handheld_exchange_text(command::WRITE_FILE, session, {{"offset", 5}}, TextMember{"data", data});
  json record = handheld_exchange_response(command::WRITE_FILE, session, write_file_members(5, data));
  record["id"] = parse_json(text)["id"];
  record["keep_conn"] = true;
  EXPECT_EQ(message_text(record), text);
}

}  // namespace
}  // namespace hs
