#include "fleet/wakeup.h"

#include "core/settings.h"
#include "core/whole_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace hs {
namespace {

// Closes the socket on every way out of an attempt.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::runtime_error os_error(const std::string& what, int err) {
  return std::runtime_error(what + ": " + errno_text(err));
}

// Texts as they are, anything else in its JSON form: a port stored as 4000
// or as "4000" reads the same in the address and in log lines.
std::string text_form(const json& value) {
  return value.is_string() ? value.get<std::string>() : message_text(value);
}

// Names the entry in log lines: by its device id when it has one.
std::string entry_name(const json& handheld) {
  const json* id = member(handheld, "deviceId");
  return text_form(id ? *id : value_or(handheld, "ip", nullptr));
}

// Only a JSON whole number: the entry is the server's own record.
unsigned short entry_port(const json& port) {
  if (!port.is_number_integer()) throw std::runtime_error("port must be a whole number, not " + message_text(port));
  const std::optional<long long> number = port_number(port, {});
  if (!number || !is_port(*number)) throw std::runtime_error("port must be 0-65535, not " + message_text(port));
  return static_cast<unsigned short>(*number);
}

// Waits for the socket to be ready; false when the time ran out. Throws
// once `stop_fd` (when there is one) is readable: the server is stopping.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (n > 0 && stop_fd >= 0 && p[1].revents) throw std::runtime_error("the server is stopping");
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw os_error("poll", errno);
  }
}

int open_connection(const std::string& ip, unsigned short port, std::chrono::milliseconds timeout, int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(ip.c_str(), nullptr, &hints, &found); rc != 0)
    throw std::runtime_error("address " + ip + ": " + ::gai_strerror(rc));
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("socket", errno);
  Socket guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw os_error("connect", errno);
    if (!wait_for(fd, POLLOUT, timeout, stop_fd))
      throw std::runtime_error("connect: timed out after " + std::to_string(timeout.count()) + " ms");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw os_error("getsockopt", errno);
    if (err != 0) throw os_error("connect", err);
  }
  return guard.release();
}

void send_request(int fd, const std::string& name, const std::string& request_text, const std::string& line,
                  const WakeupLimits& limits, int stop_fd) {
  std::size_t sent = 0;
  int idle_sends = 0;
  while (sent < line.size()) {
    ssize_t n = 0;
    if (wait_for(fd, POLLOUT, limits.send_wait, stop_fd)) {
      n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw os_error("send", errno);
        n = 0;
      }
    }
    if (n == 0) {
      log("Socket error " + name + " " + request_text);
      if (++idle_sends > limits.send_retries)
        throw std::runtime_error("send: no bytes moved in " + std::to_string(idle_sends) + " tries");
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::string receive_answer(int fd, const WakeupLimits& limits, int stop_fd) {
  if (!wait_for(fd, POLLIN, limits.answer, stop_fd))
    throw std::runtime_error("no answer within " + std::to_string(limits.answer.count()) + " ms");
  std::string buffer(WAKEUP_ANSWER_MAX, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("recv", errno);
    if (n == 0) throw std::runtime_error("connection closed without an answer");
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

}  // namespace

json wakeup_request(const json& settings) {
  json ip = value_or(settings, "server.connection.ip", std::string(SERVER_DEFAULT_IP));
  json port = value_or(settings, "server.connection.port", SERVER_DEFAULT_PORT);
  json request = json::object();
  request["command"] = "connect";
  // Handhelds whose app does TLS are told so by server.tls.handhelds.
  const bool tls = value_or(settings, "server.tls.handhelds", false) == json(true);
  request["address"] = (tls ? "wss://" : "ws://") + text_form(ip) + ":" + text_form(port);
  request["channel"] = "tsd";
  return request;
}

bool connect_handheld(const json& handheld, const json& request, const WakeupLimits& limits, int stop_fd) {
  std::string name, ip_text;
  try {
    name = entry_name(handheld);
    json ip = value_or(handheld, "ip", nullptr);
    ip_text = text_form(ip);
    if (!truthy(ip)) {
      log("Не указан IP для устройства " + name + ", подключение невозможно.");
      return false;
    }
    json port = value_or(handheld, "port", HH_DEFAULT_PORT);
    log("Connecting to device " + name + " " + ip_text + ":" + text_form(port));
    if (!ip.is_string()) throw std::runtime_error("ip must be a text, not " + message_text(ip));
    Socket socket(open_connection(ip_text, entry_port(port), limits.connect, stop_fd));

    const std::string request_text = message_text(request);
    send_request(socket.fd(), name, request_text, request_text + "\n", limits, stop_fd);
    json answer = parse_json(receive_answer(socket.fd(), limits, stop_fd));
    socket.close();
    log("Connection request sent to " + ip_text + ": " + request_text + " Answer: " + message_text(answer));
    return true;
  } catch (const std::exception& e) {
    log("Connection error " + ip_text + " / " + name + ": " + e.what());
    return false;
  }
}

void wake_handheld(StoppableThreads& wakeups, json handheld, json request, WakeupLimits limits) {
  std::string name = "wakeup " + entry_name(handheld);
  wakeups.start(std::move(name), [handheld = std::move(handheld), request = std::move(request), limits](int stop_fd) {
    return connect_handheld(handheld, request, limits, stop_fd);
  });
}

void wake_handheld(StoppableThreads& wakeups, const json& handheld) {
  wake_handheld(wakeups, handheld, wakeup_request(*SETTINGS));
}

std::optional<AddressRanges> handheld_ranges(const json& settings) {
  return AddressRanges::from_settings(settings, HANDHELDS_ALLOW_KEY);
}

bool handheld_address_allowed(const std::optional<AddressRanges>& ranges, std::string_view ip) {
  return !ranges || ranges->contains(ip);
}

void wake_handhelds(StoppableThreads& wakeups, const json& settings, const WakeupLimits& limits) {
  const json* table = member_path(settings, "equipment.handhelds");
  if (!table || !table->is_object()) return;
  std::optional<AddressRanges> ranges;
  try {
    ranges = handheld_ranges(settings);
  } catch (const std::exception& e) {
    // The start refuses such settings; a pass given them wakes nobody.
    log_as(LogKind::error, "Waking no handheld: " + std::string(e.what()));
    return;
  }
  const json request = wakeup_request(settings);
  for (const auto& [key, entry] : table->items()) {
    // Only these values leave an entry unblocked; anything else in
    // `blocked` keeps it asleep.
    const json blocked = value_or(entry, "blocked", nullptr);
    bool asleep = !(blocked.is_null() || blocked == false || blocked == 0 || blocked == "");
    if (asleep) continue;
    // An entry without an address still gets its own line from the attempt.
    const json ip = value_or(entry, "ip", nullptr);
    if (ranges && truthy(ip) && !(ip.is_string() && handheld_address_allowed(ranges, ip.get<std::string>()))) {
      const bool name = ip.is_string() && !is_ip_address(ip.get<std::string>());
      log("Not waking " + entry_name(entry) + " at " + text_form(ip) + ": " +
          (name ? "a host name cannot be checked against " : "the address is outside ") +
          std::string(HANDHELDS_ALLOW_KEY));
      continue;
    }
    wake_handheld(wakeups, entry, request, limits);
  }
}

}  // namespace hs
