#include "server/tls.h"

#include "core/log.h"
#include "core/whole_file.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <stdexcept>

namespace hs {
namespace {

namespace ssl = boost::asio::ssl;

const char* const CERTIFICATE_KEY = "server.tls.certificate";
const char* const KEY_KEY = "server.tls.key";
constexpr std::string_view TLS_REQUIRABLE[] = {"api", "status", "handhelds"};

bool requirable(const json& entry) {
  return entry.is_string() &&
         std::find(std::begin(TLS_REQUIRABLE), std::end(TLS_REQUIRABLE), entry.get<std::string>()) !=
             std::end(TLS_REQUIRABLE);
}

// OpenSSL's reason for the last failure, without the queue's other
// entries; never a file's contents.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// The key's text is wiped from memory once read.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A key in a file protected by a passphrase is refused rather than asked
// for on the console.
int no_passphrase(char*, int, int, void*) { return -1; }

std::filesystem::path file_setting(const json& settings, const char* key, const std::filesystem::path& base_dir) {
  const json* value = member_path(settings, key);
  if (!value || value->is_null()) return {};
  if (!value->is_string() || value->get<std::string>().empty())
    throw std::runtime_error(std::string(key) + ": must be the path of a PEM file, not " + message_text(*value));
  std::filesystem::path path = value->get<std::string>();
  return path.is_absolute() ? path : base_dir / path;
}

std::string read_setting_file(const char* key, const std::filesystem::path& path) {
  try {
    return read_whole_file(path);
  } catch (const FileError& e) {
    throw std::runtime_error(std::string(key) + ": cannot read the file: " + e.what());
  }
}

// A context with the server's certificate (its chain with it) and key,
// TLS 1.2 and 1.3 only, OpenSSL's default ciphers. Throws naming the key
// whose file is not usable.
std::shared_ptr<ssl::context> make_context(const TlsSettings& settings) {
  const std::string chain = read_setting_file(CERTIFICATE_KEY, settings.certificate);
  SecretText key{read_setting_file(KEY_KEY, settings.key)};
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(chain), ec);
  if (ec)
    throw std::runtime_error(std::string(CERTIFICATE_KEY) + ": " + settings.certificate.string() +
                             " holds no usable PEM certificate (" + openssl_reason() + ")");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.text.data(), static_cast<int>(key.text.size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr) : nullptr, &EVP_PKEY_free);
  if (!pkey)
    throw std::runtime_error(std::string(KEY_KEY) + ": " + settings.key.string() +
                             " holds no usable PEM private key without a passphrase (" + openssl_reason() + ")");
  if (SSL_CTX_use_PrivateKey(native, pkey.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error(std::string(KEY_KEY) + ": " + settings.key.string() +
                             " does not match the certificate in " + std::string(CERTIFICATE_KEY) + " (" +
                             openssl_reason() + ")");
  return context;
}

std::chrono::milliseconds reload_interval() {
  if (const char* text = std::getenv("HS_TLS_RELOAD_INTERVAL_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return TLS_RELOAD_INTERVAL;
}

}  // namespace

std::optional<TlsSettings> tls_settings(const json& settings, const std::filesystem::path& base_dir) {
  TlsSettings out;
  out.certificate = file_setting(settings, CERTIFICATE_KEY, base_dir);
  out.key = file_setting(settings, KEY_KEY, base_dir);
  const json required = value_or(settings, "server.tls.required_for", json::array());
  if (!required.is_array() && !required.is_null())
    throw std::runtime_error("server.tls.required_for: must be a list of \"api\", \"status\" and \"handhelds\", not " +
                             message_text(required));
  for (const json& entry : required.is_array() ? required : json::array()) {
    if (!requirable(entry))
      throw std::runtime_error("server.tls.required_for: " + message_text(entry) +
                               " is none of \"api\", \"status\" and \"handhelds\"");
    out.required_for.insert(entry.get<std::string>());
  }
  const json handhelds = value_or(settings, "server.tls.handhelds", false);
  if (!handhelds.is_boolean() && !handhelds.is_null())
    throw std::runtime_error("server.tls.handhelds: must be true or false, not " + message_text(handhelds));
  out.handhelds = handhelds.is_boolean() && handhelds.get<bool>();

  if (out.certificate.empty() && out.key.empty()) {
    if (!out.required_for.empty())
      throw std::runtime_error("server.tls.required_for: needs server.tls.certificate and server.tls.key");
    if (out.handhelds) throw std::runtime_error("server.tls.handhelds: needs server.tls.certificate and server.tls.key");
    return std::nullopt;
  }
  if (out.certificate.empty())
    throw std::runtime_error(std::string(CERTIFICATE_KEY) + ": not set, while " + KEY_KEY + " is; set both or neither");
  if (out.key.empty())
    throw std::runtime_error(std::string(KEY_KEY) + ": not set, while " + CERTIFICATE_KEY + " is; set both or neither");
  make_context(out);
  return out;
}

TlsContexts::TlsContexts(TlsSettings settings)
    : settings_(std::move(settings)),
      interval_(reload_interval()),
      last_look_(std::chrono::steady_clock::now()),
      stamp_(stamp()),
      context_(make_context(settings_)) {}

TlsContexts::~TlsContexts() = default;

TlsContexts::Stamp TlsContexts::stamp() const {
  Stamp out;
  std::error_code ec;
  out.certificate_time = std::filesystem::last_write_time(settings_.certificate, ec);
  out.certificate_size = std::filesystem::file_size(settings_.certificate, ec);
  out.key_time = std::filesystem::last_write_time(settings_.key, ec);
  out.key_size = std::filesystem::file_size(settings_.key, ec);
  return out;
}

std::shared_ptr<ssl::context> TlsContexts::current() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < interval_) return context_;
  last_look_ = now;
  Stamp seen = stamp();
  if (seen == stamp_) return context_;
  // Tried once per change: a renewal written in two steps (the certificate,
  // then the key) is taken at the look after its second step.
  stamp_ = seen;
  try {
    context_ = make_context(settings_);
    log("TLS certificate and key read again from " + settings_.certificate.string() + " and " + settings_.key.string());
  } catch (const std::exception& e) {
    log_as(LogKind::warning, std::string("TLS certificate and key kept as they were: ") + e.what());
  }
  return context_;
}

}  // namespace hs
