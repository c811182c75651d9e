#include "server/instance_check.h"

#include "core/settings.h"
#include "core/whole_file.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hs {
namespace {

constexpr auto RESTART_ALLOWANCE = std::chrono::seconds(90);

// The earliest date, and ordinal day 999999 (27 November 2738): the
// stand-ins for a missing stop or start time.
LocalTime earliest() { return civil_date(1, 1, 1); }
LocalTime far_future() { return civil_date(2738, 11, 27); }

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

struct Probe {
  int error = 0;
  std::string text;  // errno-style description
  sockaddr_in addr{};
};

// Resolves the address for an IPv4 socket the way a plain bind would:
// "" is every interface, a name is looked up, an IPv6 text fails.
bool resolve_v4(const std::string& address, int port, sockaddr_in& out, std::string& error) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    error = error_number_text(rc, ::gai_strerror(rc));
    return false;
  }
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

Probe probe_bind(const std::string& address, int port) {
  Probe probe;
  if (!resolve_v4(address, port, probe.addr, probe.text)) {
    probe.error = EADDRNOTAVAIL;
    return probe;
  }
  FdGuard sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0 || ::bind(sock.fd, reinterpret_cast<sockaddr*>(&probe.addr), sizeof probe.addr) != 0) {
    probe.error = errno;
    probe.text = errno_text(errno);
  }
  return probe;
}

// True when a connection to the address is refused: nothing listens there.
bool nobody_listens(sockaddr_in addr) {
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FdGuard sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return false;
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 2000) != 1) return false;  // no answer: assume someone is there
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == ECONNREFUSED;
}

std::optional<LocalTime> recorded(const json& state, const char* key, LocalTime fallback, bool& bad) {
  const json* value = member(state, key);
  if (!value) return fallback;
  if (!value->is_string()) {
    bad = true;
    return std::nullopt;
  }
  auto parsed = parse_state_time(value->get_ref<const std::string&>());
  if (!parsed) bad = true;
  return parsed;
}

}  // namespace

Verdict instance_verdict(int bind_error, const json& state, LocalTime now) {
  if (bind_error == 0) return Verdict::pass;
  bool bad = false;
  auto stopped_for = recorded(state, "finished_ts", earliest(), bad);
  auto finished = recorded(state, "finished_ts", far_future(), bad);
  auto ran = recorded(state, "ran_ts", earliest(), bad);
  if (bad) return Verdict::pass_bad_time;
  if (*finished <= *ran) return Verdict::refuse_running;
  if (bind_error == EADDRINUSE && now - *stopped_for < RESTART_ALLOWANCE) return Verdict::pass_recent_stop;
  return Verdict::refuse_network;
}

bool is_network_ok(const std::string& address, int port) {
  Probe probe = probe_bind(address, port);
  Verdict verdict = instance_verdict(probe.error, *STATE, local_now());
  if (verdict != Verdict::refuse_running && verdict != Verdict::refuse_network) return true;
  if (probe.error == EADDRINUSE && nobody_listens(probe.addr)) return true;
  std::string where = "('" + address + "', " + std::to_string(port) + ")";
  log("Network error: " + probe.text + " " + where);
  if (verdict == Verdict::refuse_running) log("Check if another instance is still running.");
  return false;
}

std::string listen_problem(const std::string& address, int port) {
  Probe probe = probe_bind(address, port);
  if (probe.error == 0 || (probe.error == EADDRINUSE && nobody_listens(probe.addr))) return {};
  return probe.text;
}

}  // namespace hs
