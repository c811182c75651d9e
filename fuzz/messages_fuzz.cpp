// Hostile messages on two handheld connections and one management
// connection, in any order, handled in-process the way the connection loop
// does: parsed, routed by path, and a handler's exception ending only the
// connection whose message it was.
//
// Input: one message a line; the first byte picks the peer (its value
// modulo 3: handheld "fz-a", handheld "fz-b", "/api"), the rest is the
// message text. A peer whose connection ended is connected again, as a new
// session, by its next message.
//
// Beyond memory errors it checks what a user would notice: every message
// the server sends is JSON; after a failure the other peers are still
// registered, open, and their session records unchanged; the failed peer
// is no longer registered. (A failed exchange's database copy stays in the
// data folder on purpose, for the operator; each input starts with an empty
// data folder.)
#include "core/settings.h"
#include "server/routing.h"
#include "core/users.h"
#include "core/fs_path.h"
#include "core/stoppable_threads.h"
#include "exchange/shared_state.h"
#include "fuzz/fuzz_support.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace hs {
namespace {

class RecordingConnection : public Connection {
 public:
  void send(std::string text) override {
    if (!open_) throw std::runtime_error("send on a closed connection");
    // Checked at once, so a finding points at the message that broke it.
    try {
      (void)parse_json(text);
    } catch (const JsonError& e) {
      fuzz::fail("the server sent a message that is not JSON: " + text.substr(0, 200));
    }
  }
  bool is_open() const override { return open_; }
  const std::string& remote_ip() const override { return ip_; }
  unsigned short remote_port() const override { return 40000; }
  void close() { open_ = false; }

 private:
  bool open_ = true;
  std::string ip_ = "127.0.0.1";
};

struct Peer {
  std::string request_path;
  std::shared_ptr<RecordingConnection> connection;  // null until connected
};

json base_settings() {
  return {{"server",
           {{"logging", {{"syslog", false}, {"level", "CRITICAL"}}},
            // Per-document files are written before the handler returns, so
            // no writer thread has to run beside the inputs.
            {"sync-format", {{"type", "json"}, {"separate_out", true}}}}}};
}

void reset_state() {
  while (!USERS.empty()) unregister(*USERS.front().connection);
  SETTINGS.replace(base_settings());
  save_settings();
  std::error_code ec;
  std::filesystem::remove_all(fuzz::scratch() / "goods", ec);
}

bool registered(const Connection& connection) { return find_session(connection) != nullptr; }

// What the server shares for its run, made afresh for each input in the
// data folder it starts with.
struct RunState {
  Delivery delivery{FSPath().root(), *SETTINGS, ORDERS_OUT_PATH};
  History history{history_path()};
  SyncInputs sync_inputs;
  StoppableThreads wakeups;
  SharedState shared{delivery, history, sync_inputs, wakeups};
};

// The connection loop's one catch, with the checks around it.
void handle(SharedState& shared, Peer& peer, std::string_view text) {
  if (!peer.connection) {
    peer.connection = std::make_shared<RecordingConnection>();
    register_connection(peer.connection, peer.request_path);
  }
  const ConnectionPtr self = peer.connection;
  struct Other {
    ConnectionPtr connection;
    std::string session_text;
  };
  std::vector<Other> others;
  for (const User& user : USERS)
    if (user.connection != self) others.push_back({user.connection, message_text(*user.session)});

  bool failed = false;
  try {
    json record = parse_json(text);
    if (!record.is_object()) throw std::runtime_error("message is not a JSON object");
    // A wake-up connects to the address a management request names; an
    // empty one keeps the fuzzer off the network (the wake-up then only
    // logs that the IP is missing). Other kinds are refused before any
    // connection, so they stay as the input has them.
    if (json* ip = record.contains("ip") ? &record["ip"] : nullptr; ip && ip->is_string()) *ip = "";
    // The endpoint runs a step's heavy part on its pool; here it runs in
    // place, which is the same to everything the fuzzer checks.
    if (std::optional<HeavyStep> step = route_message(shared, self, peer.request_path, record)) {
      step->work();
      step->finish();
    }
  } catch (const std::exception& e) {
    // HS_FUZZ_VERBOSE=1 shows why each connection ended when replaying a
    // finding.
    if (std::getenv("HS_FUZZ_VERBOSE")) std::fprintf(stderr, "Websocket routine error: %s\n", e.what());
    failed = true;
  }
  if (!failed) return;

  unregister(*self);
  peer.connection->close();
  peer.connection.reset();
  if (registered(*self)) fuzz::fail("a failed connection stayed registered");
  for (const Other& other : others) {
    if (!registered(*other.connection)) fuzz::fail("another peer's failure unregistered a connection");
    if (!other.connection->is_open()) fuzz::fail("another peer's failure closed a connection");
    const std::string now = message_text(*find_session(*other.connection));
    if (now != other.session_text)
      fuzz::fail("another peer's failure changed a session: " + other.session_text + " -> " + now);
  }
}

}  // namespace
}  // namespace hs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hs::fuzz::enter_scratch(hs::base_settings());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hs::reset_state();
  // The orders writer's thread is not started: the per-document files need
  // none.
  hs::RunState state;
  std::array<hs::Peer, 3> peers{hs::Peer{"/tsd/fz-a", nullptr}, hs::Peer{"/tsd/fz-b", nullptr},
                                hs::Peer{"/api", nullptr}};
  for (std::string_view line : hs::fuzz::split(data, size, '\n')) {
    if (line.empty()) continue;
    hs::Peer& peer = peers[static_cast<unsigned char>(line.front()) % peers.size()];
    hs::handle(state.shared, peer, line.substr(1));
  }
  return 0;
}
