#include "support/handheld_listener.h"

#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hs::test {
namespace {

constexpr int WAIT_MS = 10'000;

int listening_socket(unsigned short port, unsigned short& bound) {
  int fd = loopback_listener(port);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " +
                             std::strerror(errno));
  sockaddr_in address{};
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  bound = ntohs(address.sin_port);
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the peer hangs up (or the wait runs out).
void wait_hang_up(int fd) {
  char buffer[256];
  while (readable(fd, WAIT_MS))
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
}

std::string play(int listen_fd, HandheldListener::Part part, const std::string& reply, const std::string& rest) {
  if (!readable(listen_fd, WAIT_MS)) return "";
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return "";
  std::string request;
  char c;
  while (request.find('\n') == std::string::npos && readable(fd, WAIT_MS) && ::recv(fd, &c, 1, 0) == 1)
    request += c;
  switch (part) {
    case HandheldListener::Part::answer: send_all(fd, reply); break;
    case HandheldListener::Part::close_silently: break;
    case HandheldListener::Part::stay_silent: wait_hang_up(fd); break;
    case HandheldListener::Part::answer_after_hang_up:
      send_all(fd, reply);
      wait_hang_up(fd);
      send_all(fd, rest);
      break;
  }
  ::close(fd);
  return request;
}

}  // namespace

HandheldListener::HandheldListener(Part part, std::string reply, std::string rest, unsigned short port)
    : port_(0),
      fd_(listening_socket(port, port_)),
      thread_([fd = fd_, part, reply = std::move(reply), rest = std::move(rest)] { return play(fd, part, reply, rest); },
              "handheld listener", false) {
  thread_.start();
}

HandheldListener::~HandheldListener() {
  thread_.join();
  ::close(fd_);
}

std::string HandheldListener::request() { return thread_.join().value_or(""); }

SilentPort::SilentPort() : port_(0), fd_(listening_socket(0, port_)) {}
SilentPort::~SilentPort() { ::close(fd_); }
bool SilentPort::was_contacted() const { return readable(fd_, 0); }

unsigned short closed_port() {
  unsigned short port = 0;
  ::close(listening_socket(0, port));
  return port;
}

}  // namespace hs::test
