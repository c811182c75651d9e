#include "core/address_ranges.h"

#include <boost/asio/ip/address.hpp>

#include <stdexcept>

namespace hs {
namespace {

namespace ip = boost::asio::ip;

// The IPv4 address behind an IPv4-mapped IPv6 one, so that both spellings
// of one peer compare alike; any other address as it is.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

bool is_ip_address(std::string_view text) { return parse_address(text).has_value(); }

std::optional<AddressRanges> AddressRanges::from_settings(const json& settings, std::string_view key) {
  const json* value = member_path(settings, key);
  if (!value || value->is_null()) return std::nullopt;
  const std::string where(key);
  if (!value->is_array())
    throw std::runtime_error(where + " must be a list of IP addresses and CIDR ranges, not " + message_text(*value));
  AddressRanges ranges;
  for (const json& item : *value) {
    if (!item.is_string())
      throw std::runtime_error(where + ": every entry must be a text (an IP address or a CIDR range), not " +
                               message_text(item));
    const std::string& text = item.get_ref<const std::string&>();
    auto refuse = [&](const std::string& why) {
      return std::runtime_error(where + ": " + message_text(item) + " " + why);
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
      std::optional<ip::address> address = parse_address(text);
      if (!address) throw refuse("is not an IPv4 or IPv6 address or a CIDR range (host names are not taken)");
      if (address->is_v6() && address->to_v6().scope_id() != 0)
        throw refuse("has a zone index; give the address without it");
      ip::address one = plain(*address);
      if (one.is_v4()) ranges.v4_.push_back(ip::network_v4(one.to_v4(), 32));
      else ranges.v6_.push_back(ip::network_v6(one.to_v6(), 128));
    } else {
      boost::system::error_code ec;
      const std::string address_part = text.substr(0, slash);
      if (address_part.find(':') == std::string::npos) {
        ip::network_v4 network = ip::make_network_v4(text, ec);
        if (ec) throw refuse("is not a CIDR range (an IPv4 range has a prefix length of 0 to 32)");
        if (network != network.canonical())
          throw refuse("has bits set past its prefix length; the range starts at " + network.canonical().to_string());
        ranges.v4_.push_back(network);
      } else {
        ip::network_v6 network = ip::make_network_v6(text, ec);
        if (ec) throw refuse("is not a CIDR range (an IPv6 range has a prefix length of 0 to 128, no zone index)");
        if (network != network.canonical())
          throw refuse("has bits set past its prefix length; the range starts at " + network.canonical().to_string());
        // A range inside ::ffff:0:0/96 holds IPv4 peers, which are matched
        // in their plain form.
        const ip::address_v6 first = network.network();
        if (first.is_v4_mapped() && network.prefix_length() >= 96)
          ranges.v4_.push_back(ip::network_v4(ip::make_address_v4(ip::v4_mapped, first), network.prefix_length() - 96));
        else
          ranges.v6_.push_back(network);
      }
    }
    ranges.entries_.push_back(text);
  }
  return ranges;
}

bool AddressRanges::contains(std::string_view text) const {
  std::optional<ip::address> parsed = parse_address(text);
  if (!parsed) return false;
  const ip::address address = plain(*parsed);
  if (address.is_v4()) {
    for (const ip::network_v4& network : v4_)
      if (ip::network_v4(address.to_v4(), network.prefix_length()).canonical() == network) return true;
    return false;
  }
  // The zone of a link-local peer is no part of the comparison.
  const ip::address_v6 v6(address.to_v6().to_bytes());
  for (const ip::network_v6& network : v6_)
    if (ip::network_v6(v6, network.prefix_length()).canonical() == network) return true;
  return false;
}

}  // namespace hs
