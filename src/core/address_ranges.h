// Lists of allowed peer addresses as the settings give them: IPv4 and IPv6
// addresses and CIDR ranges ("127.0.0.1", "10.0.0.0/8", "::1",
// "fd00::/8"). Built once from a settings value, then only read; any
// thread may read a built list.
#pragma once

#include "core/json_text.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

class AddressRanges {
 public:
  // The list at the settings key `key` (a dotted path), or nothing when
  // the key is absent or null: no list means every address. Throws
  // std::runtime_error naming the key and the entry when the value is not a
  // list of texts or an entry is not an address or a range (host bits set
  // past the prefix, a zone index, a host name).
  static std::optional<AddressRanges> from_settings(const json& settings, std::string_view key);

  // Whether the text is an IP address inside one of the ranges. An IPv4
  // address and its IPv4-mapped IPv6 form (::ffff:a.b.c.d, as a dual-stack
  // listener reports IPv4 peers) are the same address here. A host name,
  // or anything else that is no address, is inside none.
  bool contains(std::string_view address) const;

  // The entries as the settings gave them, for display.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// Whether the text is an IPv4 or IPv6 address (no host name, no range).
bool is_ip_address(std::string_view text);

}  // namespace hs
