#include "core/address_ranges.h"

#include <gtest/gtest.h>

namespace hs {
namespace {

AddressRanges ranges(const json& list) { return *AddressRanges::from_settings({{"allow", list}}, "allow"); }

TEST(AddressRanges, AbsentOrNullMeansNoList) {
  EXPECT_FALSE(AddressRanges::from_settings(json::object(), "server.api.allow"));
  EXPECT_FALSE(AddressRanges::from_settings({{"server", {{"api", {{"allow", nullptr}}}}}}, "server.api.allow"));
  // An empty list is a list: nobody.
  EXPECT_FALSE(ranges(json::array()).contains("127.0.0.1"));
}

TEST(AddressRanges, PeersOfEitherSpellingMatchAddressesAndRanges) {
  const AddressRanges list =
      ranges({"127.0.0.1", "10.0.0.0/8", "::ffff:192.168.5.0/120", "fd00::/8", "::1", "::ffff:172.16.0.9"});
  const struct {
    const char* peer;
    bool inside;
  } cases[] = {
      {"127.0.0.1", true},          {"::ffff:127.0.0.1", true},    {"127.0.0.2", false},
      {"10.255.255.255", true},     {"10.0.0.0", true},            {"::ffff:10.1.2.3", true},
      {"11.0.0.1", false},          {"192.168.5.77", true},        {"192.168.6.1", false},
      {"172.16.0.9", true},         {"::ffff:172.16.0.9", true},   {"fd12:3456::1", true},
      {"fe80::1", false},           {"::1", true},                 {"::2", false},
      {"localhost", false},         {"", false},                   {"10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(c.inside, list.contains(c.peer));
  }
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "10.0.0.0/8", "::ffff:192.168.5.0/120", "fd00::/8", "::1",
                                      "::ffff:172.16.0.9"}),
            list.entries());
  // A link-local peer arrives with its zone; the range has none.
  EXPECT_TRUE(ranges({"fe80::/10"}).contains("fe80::1%1"));
  EXPECT_TRUE(ranges({"0.0.0.0/0"}).contains("8.8.8.8"));
  EXPECT_FALSE(ranges({"0.0.0.0/0"}).contains("2001:db8::1"));
}

TEST(AddressRanges, EntriesThatAreNoAddressOrRangeAreRefusedByName) {
  const struct {
    json value;
    const char* says;
  } cases[] = {
      {"10.0.0.0/8", "must be a list"},
      {{{"a", 1}}, "must be a list"},
      {{nullptr}, "every entry must be a text"},
      {{"10.0.0.0/8", "pc.example"}, "\"pc.example\" is not an IPv4 or IPv6 address"},
      {{"127.1"}, "\"127.1\" is not an IPv4"},
      {{" 127.0.0.1"}, "is not an IPv4"},
      {{"10.0.0.1/8"}, "\"10.0.0.1/8\" has bits set past its prefix length; the range starts at 10.0.0.0/8"},
      {{"10.0.0.0/"}, "is not a CIDR range"},
      {{"10.0.0.0/-1"}, "is not a CIDR range"},
      {{"10.0.0.0/8/8"}, "is not a CIDR range"},
      {{"fd00::1/8"}, "the range starts at fd00::/8"},
      {{"fd00::/129"}, "is not a CIDR range"},
      {{"fe80::1%eth0"}, "has a zone index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      AddressRanges::from_settings({{"allow", c.value}}, "allow");
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.says)) << e.what();
      EXPECT_EQ(0u, std::string(e.what()).rfind("allow", 0)) << e.what();
    }
  }
}

}  // namespace
}  // namespace hs
