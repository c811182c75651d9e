// A handheld's wake-up port for tests: a real TCP listener on 127.0.0.1
// that takes one connection, reads the request line and then plays the
// part it was given. Every wait is bounded, so a test that goes wrong ends.
#pragma once

#include "core/thread.h"

#include <string>

namespace hs::test {

class HandheldListener {
 public:
  enum class Part {
    answer,                 // sends `reply`, then closes
    close_silently,         // closes without a word
    stay_silent,            // says nothing until the server hangs up
    answer_after_hang_up,   // sends `reply`, waits for the server to hang up, then sends `rest`
  };

  // port 0: any free port. Throws when the port cannot be bound.
  explicit HandheldListener(Part part, std::string reply = "{}", std::string rest = "", unsigned short port = 0);
  ~HandheldListener();
  HandheldListener(const HandheldListener&) = delete;
  HandheldListener& operator=(const HandheldListener&) = delete;

  unsigned short port() const { return port_; }
  // Waits for the part to be played; the bytes received up to the first
  // line feed, or "" when nobody connected in time.
  std::string request();

 private:
  unsigned short port_;  // set by the socket's bind, before the thread starts
  int fd_;
  ThreadWithReturnValue<std::string> thread_;
};

// Whether a connection waits to be accepted on a plain listening socket
// (a handheld that must not be contacted).
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  unsigned short port() const { return port_; }
  bool was_contacted() const;

 private:
  unsigned short port_;
  int fd_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
unsigned short closed_port();

}  // namespace hs::test
