/*
 * Checks how an IPv6 address is reduced to its network, which network texts may be banned or
 * lifted, and whether a network holds an address. The functions work on text, so the cases pin one
 * canonical spelling: lower case, host bits zero and no leading zero in the length.
 */
#include <gtest/gtest.h>

#include "address/v6_network.h"
#include "firewall/changes.h"

namespace qvx {
namespace {

TEST(V6Network, NetworksOfAddresses) {
  // A length of 48 keeps the first three groups. The lengths 0 and 128 give no network, nor do
  // IPv4 addresses, even when written in IPv6-mapped form.
  struct Case {
    const char* address;
    int length;
    const char* network;  // nullptr: none
  };
  const Case cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::FFFF", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8::1", 0, nullptr},
      {"2001:db8::1", 128, nullptr},
      {"203.0.113.5", 64, nullptr},
      {"::ffff:203.0.113.5", 64, nullptr},
      {"2001:db8::/64", 64, nullptr},
      {"nonsense", 64, nullptr},
  };
  for (const auto& c : cases) {
    auto got = v6NetworkOf(c.address, c.length);
    if (c.network)
      EXPECT_EQ(got.value_or("none"), c.network) << c.address;
    else
      EXPECT_FALSE(got) << c.address;
  }
}

TEST(V6Network, OnlyCanonicalNetworksAreBanTargets) {
  for (const char* good : {"2001:db8:1:2::/64", "2001:db8::/32", "2001:db8:1:2:3:4:5:6/127"})
    EXPECT_TRUE(validBanTarget(good) && canonicalV6Network(good)) << good;
  // Among these, 2001:db8:1:2::1/64 has host bits set, and /31 lies just below the accepted /32.
  for (const char* bad : {"2001:db8:1:2::1/64", "2001:DB8:1:2::/64", "2001:db8::/31",
                          "2001:db8::/128", "10.0.0.0/8", "2001:db8::/064", "::/0"})
    EXPECT_FALSE(canonicalV6Network(bad)) << bad;
  EXPECT_TRUE(validBanTarget("203.0.113.9"));
  EXPECT_FALSE(validIP("2001:db8:1:2::/64")) << "a ban by hand names one address";
  EXPECT_TRUE(liftableBan("2001:db8:1:2::/64"));
  EXPECT_FALSE(liftableBan("2001:db8::/1234"));
  EXPECT_FALSE(liftableBan("2001:db8::/"));
  EXPECT_FALSE(liftableBan("/64"));
  EXPECT_FALSE(liftableBan("203.0.113.0/24")) << "the agent bans no IPv4 network";
}

TEST(V6Network, Holds) {
  EXPECT_TRUE(networkHolds("2001:db8:1:2::/64", "2001:db8:1:2:ffff::1"));
  EXPECT_FALSE(networkHolds("2001:db8:1:2::/64", "2001:db8:1:3::1"));
  // The second argument must be a single address, so a network does not hold itself.
  EXPECT_FALSE(networkHolds("2001:db8:1:2::/64", "2001:db8:1:2::/64"));
  EXPECT_FALSE(networkHolds("2001:db8:1:2::1", "2001:db8:1:2::1")) << "no network";
}

}  // namespace
}  // namespace qvx
