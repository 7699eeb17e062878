// The listings read from netsh output and from the JSON the listing scripts print.
#include <gtest/gtest.h>

#include "exec/native.h"
#include "firewall/listing_netsh.h"
#include "firewall/rules.h"
#include "support/fixtures.h"

namespace qvx {
namespace {

// The defaults describe an enabled inbound Allow rule, so a record names only the fields its case
// varies. Group, profile and remote address are fixed, which is why "G" and "Any" come back in the
// expected rows.
RuleRecord rule(const std::string& name, const std::string& proto, const std::string& port,
                const std::string& enabled = "Yes", const std::string& dir = "In",
                const std::string& action = "Allow") {
  return RuleRecord{{"name", name},      {"enabled", enabled}, {"dir", dir},
                    {"profile", "Any"},  {"group", "G"},       {"proto", proto},
                    {"localport", port}, {"action", action},   {"remoteip", "Any"}};
}

// Three of the eleven records survive. "Any", "RPC", "RPC-EPMap" and 任何 hold no port number, and
// "-,-" has separators but no digit. The outbound and the Block record fall out by direction and
// action. A disabled rule stays, marked as such, so being switched off is not a reason to drop it.
TEST(NetshFwList, KeepsInboundAllowRulesWithNumericPorts) {
  std::vector<RuleRecord> records{
      rule("any", "TCP", "Any"),
      rule("rpc", "TCP", "RPC"),
      rule("epmap", "TCP", "RPC-EPMap"),
      rule("web", "TCP", "80, 443"),
      rule("icmp", "ICMPv4", ""),
      rule("off", "udp", "5000-5010", "No"),
      rule("out", "TCP", "22", "Yes", "Out"),
      rule("block", "TCP", "23", "Yes", "In", "Block"),
      rule("中文", "TCP", " 3389 ", "是", "入", "允许"),
      rule("any-zh", "TCP", "任何", "是", "入", "允许"),
      rule("no-digit", "TCP", "-,-"),
  };
  auto rules = fwRulesFromRecords(records);
  // The values are normalised on the way: "udp" becomes "UDP", " 3389 " loses its outer blanks
  // while "80, 443" keeps the inner one, and 是 reads as enabled. The rows keep the order of the
  // records.
  std::vector<FwRule> expected{
      {"web", "G", "Any", "TCP", "80, 443", true},
      {"off", "G", "Any", "UDP", "5000-5010", false},
      {"中文", "G", "Any", "TCP", "3389", true},
  };
  EXPECT_EQ(rules, expected);
  // The whole text is compared, so the key order counts too: name comes first here, whereas the
  // dumpCompact rows below have their keys sorted.
  EXPECT_EQ(fwRulesJson({expected[0]}).dump(),
            R"([{"name":"web","group":"G","profile":"Any","proto":"TCP","port":"80, 443",)"
            R"("enabled":true}])");
  EXPECT_EQ(fwRulesJson({}).dump(), "[]") << "an empty listing is an empty array";
}

// A ban rule is known by the prefix RdpBlock- in exactly this case, so "rdpblock-lower" is no ban.
// The ping record has only a name and a state: its missing fields become empty strings instead of
// dropping the row.
TEST(NetshBanViews, RowsAndNullWhenNone) {
  std::vector<RuleRecord> records{
      rule("web", "TCP", "80"),
      {{"name", "RdpBlock-203.0.113.7"},
       {"enabled", "Yes"},
       {"remoteip", "203.0.113.7/32"},
       {"localport", "3389"},
       {"profile", "Domain,Private,Public"}},
      {{"name", "RdpBlock-ICMP-Ping"}, {"enabled", "No"}},
      {{"name", "rdpblock-lower"}, {"enabled", "Yes"}},
  };
  RowList rules = banRulesFromRecords(records);
  EXPECT_EQ(dumpCompact(rules),
            R"([{"action":"Block","dir":"Inbound","enabled":true,"group":"",)"
            R"("name":"RdpBlock-203.0.113.7","port":"3389","profile":"Domain,Private,Public",)"
            R"("remote":"203.0.113.7/32"},{"action":"Block","dir":"Inbound","enabled":false,)"
            R"("group":"","name":"RdpBlock-ICMP-Ping","port":"","profile":"","remote":""}])");
  EXPECT_EQ(dumpCompact(banListFromRules(rules)),
            R"([{"ip":"203.0.113.7","name":"RdpBlock-203.0.113.7"},)"
            R"({"ip":"ICMP-Ping","name":"RdpBlock-ICMP-Ping"}])");
  // With no ban rule the view is null, not an empty array, and the list made from it stays null.
  // fwRulesJson differs here: it gives [] for an empty listing.
  RowList none = banRulesFromRecords({rule("web", "TCP", "80")});
  EXPECT_EQ(dumpCompact(none), "null");
  EXPECT_EQ(dumpCompact(banListFromRules(none)), "null");
}

// State lines are assigned by position to Domain, Private and Public, and a profile without a line
// reads as off. One "ON" line therefore gives true, false, false. The made-up rows show that
// letter case, blanks, a missing colon and the full-width colon make no difference.
TEST(NetshProfiles, StateLinesInBothLanguages) {
  struct Case {
    std::string output;
    std::vector<bool> states;
    size_t lines;
  } cases[] = {
      {test::fixture("netsh_show_allprofiles_en_htb-academy-notes_state-off.txt"),
       {false, false, false},
       3},
      {test::fixture("netsh_show_allprofiles_zh-CN_win7_vulnstack_via-webshell.txt"),
       {true, true, true},
       3},
      {test::fixture("netsh_show_currentprofile_zh-CN_win10_2023_state-qiyong.txt"),
       {true, false, false},
       1},
      {"State ON\r\nState OFF\r\n", {true, false, false}, 2},
      {"  state:  on\nSTATE\t：\tOn\n状态：启用\n", {true, true, true}, 3},
      {"No profile here.\nLogging:\n", {false, false, false}, 0},
      {"", {false, false, false}, 0},
  };
  for (const auto& c : cases) {
    // The states alone cannot tell "off" from "nothing read": empty output and the English fixture
    // both give three times false. The number of state lines can, 0 against 3.
    EXPECT_EQ(profileStateLines(c.output).size(), c.lines) << c.output;
    auto p = profileStatesFromOutput(c.output);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], (ProfileState{"Domain", c.states[0]})) << c.output;
    EXPECT_EQ(p[1], (ProfileState{"Private", c.states[1]})) << c.output;
    EXPECT_EQ(p[2], (ProfileState{"Public", c.states[2]})) << c.output;
  }
  EXPECT_EQ(profileStatesLine(profileStatesFromOutput("State ON\nState ON\nState ON")),
            "Domain=true, Private=true, Public=true");
  EXPECT_EQ(dumpCompact(profilesJson({{"Domain", true}})), R"([{"enabled":true,"name":"Domain"}])");
}

// A port of "Any" counts for protocol TCP or Any, not for UDP or an empty protocol, while a port
// named in a list counts for UDP as well. The range 3380-3390 is not listed although 3389 lies
// inside it. Disabled, blocking and nameless rules are left out.
TEST(NetshRulesForPort, AnyPortOnlyForTcpOrAny) {
  std::vector<RuleRecord> records{
      rule("tcp-any", "TCP", "Any"),
      rule("udp-any", "UDP", "Any"),
      rule("any-any", "Any", "Any"),
      rule("noproto", "", "Any"),
      rule("list", "UDP", "80, 3389"),
      rule("range", "TCP", "3380-3390"),
      rule("off", "TCP", "3389", "No"),
      rule("block", "TCP", "3389", "Yes", "In", "Block"),
      rule("Tavimor-Port-3390-TCP", "TCP", "3389"),
      rule("", "TCP", "3389"),
      rule("zh", "TCP", "任何", "是", "入", "允许"),
  };
  EXPECT_EQ(
      allowRulesForPort(records, 3389, ""),
      (std::vector<std::string>{"tcp-any", "any-any", "list", "Tavimor-Port-3390-TCP", "zh"}));
  // The last argument leaves out rules by the start of their name, and an empty one leaves out
  // none. The name decides, not the port: the dropped rule has 3390 in its name but opens 3389.
  EXPECT_EQ(allowRulesForPort(records, 3389, "Tavimor-Port-3390-"),
            (std::vector<std::string>{"tcp-any", "any-any", "list", "zh"}));
}

// Unlike allowRulesForPort, this view shows blocking and disabled rules too, each with its action
// and state. Outbound rules and ranges are left out.
TEST(NetshPortRules, ElementsOfInboundRules) {
  std::vector<RuleRecord> records{
      rule("a", "TCP", "3389"),
      rule("b", "TCP", "80,3389", "No", "In", "Block"),
      rule("c", "TCP", "3389", "Yes", "Out"),
      rule("d", "TCP", "3380-3390"),
      rule("RdpBlock-203.0.113.9", "TCP", "3389", "Yes", "In", "Block"),
  };
  // A ban rule names an address, not the port: thousands of them would bury the view.
  EXPECT_EQ(portRulesFromRecords(records, 3389),
            (std::vector<PortRule>{{"a", "Allow", true}, {"b", "Block", false}}));
}

// Blanks around elements and around the dash are ignored. Elements are compared whole, so 33890
// does not hold 3389. A range needs both ends in rising order: "-3389" and "3389-3380" hold
// nothing, though 3389 is written in them.
TEST(PortListHolds, ElementsAndRanges) {
  struct Case {
    std::string ports;
    bool holds;
  } cases[] = {
      {"3389", true},        {"3380-3390", true}, {"80,3389", true},    {"80, 3389 ", true},
      {"3380 - 3390", true}, {"-3389", false},    {"3390-3400", false}, {"33890", false},
      {"x-y", false},        {"", false},         {"3389-3380", false},
  };
  for (const auto& c : cases) EXPECT_EQ(portListHolds(c.ports, 3389), c.holds) << c.ports;
}

// Keys match in either letter case, a null or missing field becomes an empty string or false, and
// unknown keys are ignored.
TEST(ScriptJson, TypedRowsAndFailures) {
  auto rules = parseFwRules(
      R"([{"name":"a","group":"","profile":"Any","proto":"TCP","port":"80","enabled":true},)"
      R"({"NAME":"b","enabled":null,"extra":1}])");
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (std::vector<FwRule>{{"a", "", "Any", "TCP", "80", true},
                                         {"b", "", "", "", "", false}}));
  // One wrong type fails the whole listing, and so does error text printed in place of JSON. A
  // failure therefore stays distinct from "[]", which parses to zero rows. The state must be a
  // JSON boolean: the string "True" is refused.
  for (const char* bad : {"", "{}", "Get-NetFirewallRule : Access is denied", R"([1])",
                          R"([{"name":1}])", R"([{"enabled":"True"}])"})
    EXPECT_FALSE(parseFwRules(bad)) << bad;
  EXPECT_EQ(parseFwRules("[]")->size(), 0u);

  auto text = parseTextRows(R"([{"name":"RdpBlock-1.2.3.4","ip":null}])");
  // The assertion ends the test here on a failed parse, before the result is dereferenced below.
  ASSERT_TRUE(text);
  EXPECT_EQ(dumpCompact(*text), R"([{"ip":"","name":"RdpBlock-1.2.3.4"}])");
  EXPECT_FALSE(parseTextRows(R"([{"name":"x","ip":5}])"));
  EXPECT_EQ(dumpCompact(*parseTextRows("[]")), "[]") << "the PowerShell way keeps an empty array";
  // parseRowObjects keeps unknown keys and the type of each value, so n stays the number 3, where
  // parseTextRows refuses a number.
  auto objects = parseRowObjects(R"([{"name":"x","enabled":true,"n":3}])");
  ASSERT_TRUE(objects);
  EXPECT_EQ(dumpCompact(*objects), R"([{"enabled":true,"n":3,"name":"x"}])");
  EXPECT_EQ(*parseProfiles(R"([{"name":"Domain","enabled":true}])"),
            (std::vector<ProfileState>{{"Domain", true}}));
  EXPECT_EQ(*parsePortRules(R"([{"name":"r","action":"Allow","enabled":false}])"),
            (std::vector<PortRule>{{"r", "Allow", false}}));
}

}  // namespace
}  // namespace qvx
