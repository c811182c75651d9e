// TLS on the endpoint's port: server.tls as read and checked at start-up,
// and the server's certificate and key as the context new TLS connections
// are made with, read again when their files change. TlsSettings is a
// value, any thread; TlsContexts belongs to the event loop.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace hs {

// How often the certificate's and the key's files are looked at for a
// renewal at most. HS_TLS_RELOAD_INTERVAL_MS in the environment at start
// shortens it (tests).
inline constexpr std::chrono::milliseconds TLS_RELOAD_INTERVAL{60'000};

struct TlsSettings {
  std::filesystem::path certificate;  // PEM: the server's certificate, then its chain
  std::filesystem::path key;          // PEM: its private key
  // Of "api", "status" and "handhelds": what is refused over a plain
  // connection.
  std::set<std::string> required_for;
  bool handhelds = false;  // the wake-up sends wss:// addresses

  bool required(const std::string& what) const { return required_for.count(what) > 0; }
};

// Reads server.tls from `settings`, relative paths taken from `base_dir`,
// and checks that the certificate and key can be used together. Nothing
// when neither file is set (and nothing else of server.tls is). Throws
// std::runtime_error naming the key ("server.tls.key: ...") when something
// is not usable; no message holds a file's contents.
std::optional<TlsSettings> tls_settings(const json& settings, const std::filesystem::path& base_dir);

class TlsContexts {
 public:
  // Throws as tls_settings() does when the files cannot be used now.
  explicit TlsContexts(TlsSettings settings);
  ~TlsContexts();

  const TlsSettings& settings() const { return settings_; }
  // The context for a new connection: the newest the files gave. Once an
  // interval has passed since the last look, the files are looked at;
  // changed ones are read into a new context, and when that fails the
  // current one stays, with a warning line. Connections keep the context
  // they began with.
  std::shared_ptr<boost::asio::ssl::context> current();

 private:
  // What the files' metadata was at the last read, to tell a change.
  struct Stamp {
    std::filesystem::file_time_type certificate_time{}, key_time{};
    std::uintmax_t certificate_size = 0, key_size = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;

  TlsSettings settings_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_look_;
  Stamp stamp_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace hs
