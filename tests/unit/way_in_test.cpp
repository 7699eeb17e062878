// Which rules are the manager's way in to the agent, over netsh listings: real ones from
// the fixtures and small tables of the cases that decide.
#include <gtest/gtest.h>

#include "firewall/way_in.h"
#include "support/fixtures.h"

namespace qvx {
namespace {

using Strings = std::vector<std::string>;

RuleRecord rule(std::string name, std::string proto, std::string localPort, std::string remote,
                std::string action = "Allow", std::string enabled = "Yes") {
  return RuleRecord{{"name", name},    {"enabled", enabled},     {"dir", "In"},
                    {"proto", proto},  {"localport", localPort}, {"remoteip", remote},
                    {"action", action}};
}

TEST(WayInAddresses, RemoteFieldsHoldingTheCaller) {
  struct Case {
    std::string remote, caller;
    bool holds;
  } cases[] = {
      {"Any", "203.0.113.9", true},
      {"任何", "203.0.113.9", true},
      {"", "203.0.113.9", true},
      {"203.0.113.9/32", "203.0.113.9", true},
      {"198.51.100.0/24, 203.0.113.0/255.255.255.0", "203.0.113.9", true},
      {"203.0.113.1-203.0.113.20", "203.0.113.9", true},
      {"203.0.113.10-203.0.113.20", "203.0.113.9", false},
      {"203.0.113.9", "::ffff:203.0.113.9", true},
      {"::ffff:203.0.113.0-::ffff:203.0.113.255", "203.0.113.9", true},
      {"2001:db8::/32", "2001:DB8::5", true},
      {"2001:db8::/32", "203.0.113.9", false},
      {"LocalSubnet", "203.0.113.9", false},
      {"198.51.100.0/24", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remoteHolds(c.remote, c.caller), c.holds) << c.remote << " / " << c.caller;
}

TEST(WayInRules, WhatTheGuardKeepsAndWhatItBlocks) {
  const WayIn way{{12345, 0, 12345}, "203.0.113.9", "Quorvex.exe"};
  std::vector<RuleRecord> records = {
      rule("Quorvex", "TCP", "12345", "Any"),
      rule("Range", "TCP", "12000-13000", "203.0.113.0/24"),
      rule("All TCP", "TCP", "Any", "Any"),
      rule("Any protocol", "Any", "", "Any"),
      rule("UDP", "UDP", "12345", "Any"),
      rule("Off", "TCP", "12345", "Any", "Allow", "No"),
      rule("Other manager", "TCP", "12345", "198.51.100.0/24"),
      rule("Local subnet", "TCP", "12345", "LocalSubnet"),
      rule("Other port", "TCP", "3389", "Any"),
      rule("Block me", "TCP", "12345", "203.0.113.9", "Block", "No"),
      rule("Block others", "TCP", "12345", "198.51.100.0/24", "Block", "No"),
      rule("Block all ports", "Any", "Any", "Any", "Block", "No"),
  };
  RuleRecord shadow = rule("Shadow", "TCP", "Any", "Any");
  shadow["program"] = "%SystemRoot%\\system32\\RdpSa.exe";
  RuleRecord own = rule("Own program", "TCP", "Any", "Any");
  own["program"] = "C:\\Program Files\\Quorvex\\QUORVEX.EXE";
  RuleRecord service = rule("Other service", "TCP", "12345", "Any");
  service["service"] = "termservice";
  records.insert(records.end(), {shadow, own, service});

  // Kept: whatever may let the caller in, keywords included.
  EXPECT_EQ(wayInRules(records, way), (Strings{"Quorvex", "Range", "All TCP", "Any protocol",
                                               "Local subnet", "Own program"}));
  EXPECT_EQ(wayInBlockers(records, way), (Strings{"Block me", "Block all ports"}));
  // Without a caller only rules open to every address count.
  EXPECT_EQ(wayInRules(records, WayIn{{12345}, "", "Quorvex.exe"}),
            (Strings{"Quorvex", "All TCP", "Any protocol", "Own program"}));
  EXPECT_TRUE(wayInRules(records, WayIn{{}, "203.0.113.9", "Quorvex.exe"}).empty());

  // An opening is certain: a keyword does not confirm one.
  Strings openings;
  for (const auto& r : records)
    if (opensPortFor(r, 12345, way)) openings.push_back(recordField(r, "name"));
  EXPECT_EQ(openings, (Strings{"Quorvex", "Range", "All TCP", "Any protocol", "Own program"}));
  EXPECT_EQ(withoutNames({"a", "b", "A"}, {"a"}), (Strings{"b", "A"}));
}

// A real listing: LocalSend opens its port to 192.168.0.0/16 for any protocol.
TEST(WayInRules, RealListingWithANetworkAndAnyProtocol) {
  auto records = netshParseRules(
      test::fixture("netsh_show_rule_en_localsend_iprange-list_cidr_defer-to-application.txt"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(wayInRules(records, WayIn{{53317}, "192.168.7.7", "Quorvex.exe"}),
            Strings{"LocalSend"});
  EXPECT_TRUE(wayInRules(records, WayIn{{53317}, "10.0.0.1", "Quorvex.exe"}).empty());
  EXPECT_TRUE(letsTcpReach(records[1], 53317));
  EXPECT_FALSE(letsTcpReach(records[1], 53318));

  // The verbose listing keeps the program and service a rule is tied to.
  auto verbose = netshParseRules(
      test::fixture("netsh_show_rule_verbose_en_core-networking-iphttps_description_service.txt"));
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_EQ(recordField(verbose[0], "program"), "C:\\WINDOWS\\system32\\svchost.exe");
  EXPECT_EQ(recordField(verbose[0], "service"), "iphlpsvc");
  EXPECT_TRUE(reachesService(verbose[0], "svchost.exe", "IPHLPSVC"));
  EXPECT_FALSE(reachesService(verbose[0], "svchost.exe", "termservice"));
}

}  // namespace
}  // namespace qvx
