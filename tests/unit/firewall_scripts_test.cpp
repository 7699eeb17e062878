// The composed PowerShell scripts and netsh argument lists of the firewall operations.
#include <gtest/gtest.h>

#include <regex>

#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "firewall/listing_scripts.h"
#include "firewall/ps_literal.h"
#include "firewall/state.h"
#include "firewall/state_scripts.h"

namespace qvx {
namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count as well: "''" is
// found twice in "'''".
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Inside single quotes PowerShell expands neither $ nor a backtick, so only characters that could
// end the literal need care. PowerShell also accepts the curly quotes U+2018 to U+201B as single
// quotes, hence each of them is doubled with itself. Two plain quotes become six: four from
// doubling and two around them.
TEST(PsLiteral, QuotesAreDoubledAndNothingExpands) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain name", "'plain name'"},
      {"it's", "'it''s'"},
      {"a'b $x `y", "'a''b $x `y'"},
      {"''", "''''''"},
      {"\xE2\x80\x98left\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98left\xE2\x80\x99\xE2\x80\x99'"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"\xE2\x80\x9C\"x\"", "'\xE2\x80\x9C\"x\"'"},  // double quotes need nothing
      {"$(Remove-Item C:\\x)", "'$(Remove-Item C:\\x)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(psLiteral(c.in), c.out) << c.in;
}

// Each case names the script, the JSON depth it asks for and fragments it must hold. Filters are
// read once into a table and rules look theirs up there, instead of one query per rule. Base64 is
// plain ASCII, so a rule name such as 中文 does not depend on the console's code page.
TEST(ListingScripts, FiltersOnceJoinedByInstanceIdAndBase64Json) {
  struct Case {
    std::string script;
    int depth;
    std::vector<std::string> parts;
  } cases[] = {
      {fwListScript(),
       4,
       {"Get-NetFirewallPortFilter", "Get-NetFirewallRule -Direction Inbound -Action Allow",
        "'^[0-9]+([-,][0-9]+)*$'", "-ne 'Any'", "-eq 'TCP'", "-eq 'UDP'", "port=($p -join ',')"}},
      {fwBanRulesScript(),
       4,
       {"Get-NetFirewallAddressFilter", "Get-NetFirewallPortFilter",
        "Get-NetFirewallRule -DisplayName 'RdpBlock-*'", "remote=(@($a.RemoteAddress) -join ',')",
        "port=(@($f.LocalPort) -join ',')", "proto=\"$($f.Protocol)\""}},
      {fwBanListScript(),
       3,
       {"Get-NetFirewallAddressFilter", "Get-NetFirewallRule -DisplayName 'RdpBlock-*'",
        "ip=(@($a.RemoteAddress) -join ',')"}},
      {fwProfilesScript(), 3, {"Get-NetFirewallProfile", "name=\"$($x.Name)\""}},
      {rulesForPortScript(3389),
       3,
       {"Get-NetFirewallPortFilter", "Get-NetFirewallRule -Direction Inbound",
        "@($f.LocalPort) -contains '3389'"}},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.parts) EXPECT_TRUE(has(c.script, p)) << p << "\n" << c.script;
    // Every cmdlet call carries -ErrorAction SilentlyContinue.
    EXPECT_EQ(count(c.script, "Get-NetFirewall"), count(c.script, "-ErrorAction SilentlyContinue"))
        << c.script;
    if (has(c.script, "Filter")) {
      EXPECT_TRUE(has(c.script, "[$_.InstanceID]=$_")) << "filters read once, keyed by InstanceID";
    }
    // The ban list is the one script without a state field. The others compare the text with
    // 'True' themselves and so print a JSON boolean, the only form parseFwRules takes.
    EXPECT_EQ(has(c.script, "enabled=(\"$($x.Enabled)\" -eq 'True')"),
              c.script != fwBanListScript())
        << c.script;
    // The null test is needed beside the count: in PowerShell @($null) is an array of one element,
    // so the count alone would not see that nothing was found.
    EXPECT_TRUE(has(c.script, "if ($null -eq $r -or @($r).Count -eq 0) { $j='[]' }"));
    // Passing @($r) as -InputObject keeps a single row inside an array. Piped in, it would be
    // unrolled and printed as a bare object, which parseFwRules refuses.
    EXPECT_TRUE(has(c.script, "ConvertTo-Json -InputObject @($r) -Compress -Depth " +
                                  std::to_string(c.depth) + ")"))
        << c.script;
    EXPECT_TRUE(
        c.script.ends_with("[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($j))"));
  }
}

// A display name need not be unique in Windows Firewall, so the script removes the old rule before
// it adds the new one; otherwise a repeated ban would pile up duplicates. It prints 'ok' only
// after finding the rule again.
TEST(ChangeScripts, BanWithAndWithoutPort) {
  std::string withPort = banScript("203.0.113.7", 3389);
  EXPECT_TRUE(
      withPort.starts_with("$ErrorActionPreference='Continue';\n"
                           "Remove-NetFirewallRule -DisplayName 'RdpBlock-203.0.113.7' "
                           "-ErrorAction SilentlyContinue;\n"));
  // -ErrorAction Stop is what makes the catch run: under the preference 'Continue' set at the top,
  // a failed cmdlet would print its error and the script would go on.
  EXPECT_TRUE(has(withPort,
                  "try { New-NetFirewallRule -DisplayName 'RdpBlock-203.0.113.7' -Group "
                  "'Tavimor' -Direction Inbound -Action Block -RemoteAddress '203.0.113.7' "
                  "-Protocol TCP -LocalPort 3389 -ErrorAction Stop | Out-Null } catch { 'ERR: ' "
                  "+ $_.Exception.Message; return }"));
  EXPECT_TRUE(withPort.ends_with(
      "if (Get-NetFirewallRule -DisplayName 'RdpBlock-203.0.113.7' -ErrorAction "
      "SilentlyContinue) { 'ok' } else { 'ERR: 规则未创建(防火墙服务可能在停用/无权限)' }"));
  // A port of zero or below means the whole address: protocol and port are left out together, and
  // the rule blocks all traffic from it.
  std::string allPorts = banScript("2001:db8::1", 0);
  EXPECT_FALSE(has(allPorts, "-Protocol")) << allPorts;
  EXPECT_FALSE(has(allPorts, "-LocalPort")) << allPorts;
  EXPECT_TRUE(has(allPorts, "-RemoteAddress '2001:db8::1' -ErrorAction Stop"));
  EXPECT_FALSE(has(banScript("1.2.3.4", -5), "-LocalPort"));

  // Unlike banScript, this one leaves an existing rule untouched: it prints 'present' and returns
  // before anything is removed or added.
  std::string fresh = banNewScript("203.0.113.7", 3389);
  EXPECT_TRUE(
      fresh.starts_with("$ErrorActionPreference='Continue';\n"
                        "if (Get-NetFirewallRule -DisplayName 'RdpBlock-203.0.113.7' -ErrorAction "
                        "SilentlyContinue) { 'present'; return }\n"))
      << fresh;
  EXPECT_TRUE(fresh.ends_with(withPort.substr(withPort.find("try {")))) << "then as banScript";

  // A missing rule raises no error, so the lookup afterwards decides the answer: 'ok' also for an
  // address that was not banned, 'STILL' when the rule survived the removal.
  EXPECT_EQ(unbanScript("1.2.3.4"),
            "Remove-NetFirewallRule -DisplayName 'RdpBlock-1.2.3.4' -ErrorAction "
            "SilentlyContinue\nif (Get-NetFirewallRule -DisplayName 'RdpBlock-1.2.3.4' "
            "-ErrorAction SilentlyContinue) { 'STILL' } else { 'ok' }");
}

// The name keeps the port text as given, blanks included, while -LocalPort gets trimmed elements.
// Each element is quoted separately because '80','443' is an array of two ports, and '80,443'
// would be one string.
TEST(ChangeScripts, PortOpeningTakesEachPortAsALiteral) {
  EXPECT_EQ(allowScript("80,443", "TCP"),
            "Remove-NetFirewallRule -DisplayName 'Tavimor-Port-80,443-TCP' -ErrorAction "
            "SilentlyContinue; New-NetFirewallRule -DisplayName 'Tavimor-Port-80,443-TCP' -Group "
            "'Tavimor' -Direction Inbound -Action Allow -Protocol TCP -LocalPort '80','443' | "
            "Out-Null; 'ok'");
  EXPECT_TRUE(
      has(allowScript(" 5000-5010 ", "UDP"), "-DisplayName 'Tavimor-Port- 5000-5010 -UDP'"));
  EXPECT_TRUE(has(allowScript(" 5000-5010 ", "UDP"), "-Protocol UDP -LocalPort '5000-5010' |"));
}

// Names from requests: one literal, matched exactly (the cmdlet's wildcard pattern is
// escaped by the agent, backtick included, and the names compared again), never pasted
// elsewhere.
TEST(ChangeScripts, RequestNamesStayLiteral) {
  // The name combines a quote, a variable, a backtick and a wildcard. The literal only doubles the
  // quote; the pattern also puts a backtick before the backtick and the star, turning `y* into
  // ``y`*.
  const std::string name = "a'b $x `y*";
  const std::string literal = "'a''b $x `y*'";
  const std::string pattern = "'a''b $x ``y`*'";
  struct Case {
    std::string script;
    std::vector<std::string> parts;
  } cases[] = {
      {removeScript(name), {"$rs | Remove-NetFirewallRule -ErrorAction SilentlyContinue\n'ok'"}},
      {setRuleScript(name, true),
       {"if ($rs.Count -eq 0) { 'NORULE'; return }",
        "try { $rs | Set-NetFirewallRule -Enabled True -ErrorAction Stop } catch { 'ERR: ' + "
        "$_.Exception.Message; return }",
        "\"$($_.Enabled)\" -ne 'True'", "if ($left.Count -eq 0) { 'ok' } else { 'STILL' }"}},
      {setRuleScript(name, false), {"Set-NetFirewallRule -Enabled False", "-ne 'False'"}},
      {ruleEnabledScript(name),
       {"if ($rs.Count -eq 0) { 'N' } elseif (@($rs | Where-Object { \"$($_.Enabled)\" -eq "
        "'True' }).Count -gt 0) { 'T' } else { 'F' }"}},
  };
  // All three scripts open with the same lookup. -DisplayName takes a wildcard pattern, so the
  // lookup uses the escaped form, and the comparison with $n then keeps only rules that bear the
  // name itself.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.script.starts_with(
        "$n=" + literal + "\n$rs=@(Get-NetFirewallRule -DisplayName " + pattern +
        " -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -eq $n })\n"))
        << c.script;
    // The first count finds the letter with one quote after it, the second with two. They are
    // equal only if no occurrence has a lone quote, which would end the literal early.
    EXPECT_EQ(count(c.script, "a'"), count(c.script, "a''")) << "the quote is never left single";
    // The pattern does not add to this count, since its backtick is doubled and its star escaped.
    EXPECT_EQ(count(c.script, "$x `y*"), 1u) << "the name appears once, in its literal";
    EXPECT_FALSE(has(c.script, "WildcardPattern"));
    for (const auto& p : c.parts) EXPECT_TRUE(has(c.script, p)) << p << "\n" << c.script;
  }
}

// Wildcards are escaped with a backtick and quotes doubled as in psLiteral. Without the escape,
// "[1]" would be a character set, and the pattern would find a rule called "O'Brien 1" instead of
// "O'Brien [1]".
TEST(ChangeScripts, NamePatternsEscapeEveryWildcardCharacter) {
  struct {
    std::string name, pattern;
  } cases[] = {
      {"plain name", "'plain name'"},
      {"a*b?c", "'a`*b`?c'"},
      {"[x]", "'`[x`]'"},
      {"tick`", "'tick``'"},
      {"O'Brien [1]", "'O''Brien `[1`]'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(psNamePattern(c.name), c.pattern) << c.name;
}

// Each element is one argument, so a name with blanks or quotes goes in unchanged. As in the
// script, port 0 drops both protocol and port from a ban.
TEST(ChangeScripts, NetshArgumentLists) {
  using A = std::vector<std::string>;
  EXPECT_EQ(
      netshBanAddArgs("203.0.113.7", 3389),
      (A{"advfirewall", "firewall", "add", "rule", "name=RdpBlock-203.0.113.7", "dir=in",
         "action=block", "remoteip=203.0.113.7", "protocol=TCP", "localport=3389", "enable=yes"}));
  EXPECT_EQ(netshBanAddArgs("::1", 0),
            (A{"advfirewall", "firewall", "add", "rule", "name=RdpBlock-::1", "dir=in",
               "action=block", "remoteip=::1", "enable=yes"}));
  EXPECT_EQ(netshDeleteInboundArgs("My rule \"x\""),
            (A{"advfirewall", "firewall", "delete", "rule", "name=My rule \"x\"", "dir=in"}));
  EXPECT_EQ(netshShowInboundArgs("n"),
            (A{"advfirewall", "firewall", "show", "rule", "name=n", "dir=in"}));
  EXPECT_EQ(netshShowRuleArgs("n"), (A{"advfirewall", "firewall", "show", "rule", "name=n"}));
  EXPECT_EQ(netshAllowAddArgs("80,443", "UDP"),
            (A{"advfirewall", "firewall", "add", "rule", "name=Tavimor-Port-80,443-UDP", "dir=in",
               "action=allow", "protocol=UDP", "localport=80,443", "enable=yes"}));
  // What stands before "new" selects the rules and what follows is the change, so dir=in limits
  // the change to inbound rules.
  EXPECT_EQ(netshSetRuleArgs("Web", false), (A{"advfirewall", "firewall", "set", "rule", "name=Web",
                                               "dir=in", "new", "enable=no"}));
  EXPECT_EQ(netshSetRuleArgs("Web", true).back(), "enable=yes");
  // In icmpv4:8,any the first part is the ICMP type, 8 being the echo request, and the second the
  // code.
  EXPECT_EQ(netshPingAddArgs("RdpBlock-ICMP-Ping", "block"),
            (A{"advfirewall", "firewall", "add", "rule", "name=RdpBlock-ICMP-Ping", "dir=in",
               "action=block", "protocol=icmpv4:8,any", "enable=yes"}));
  // There is no dir=in here, unlike netshDeleteInboundArgs: rules of this name go in both
  // directions.
  EXPECT_EQ(netshDeleteRuleArgs("RdpAllow-ICMP-Ping"),
            (A{"advfirewall", "firewall", "delete", "rule", "name=RdpAllow-ICMP-Ping"}));
  EXPECT_EQ(netshProfilesStateArgs(true), (A{"advfirewall", "set", "allprofiles", "state", "on"}));
  EXPECT_EQ(netshProfilesStateArgs(false).back(), "off");
}

// The order of the checks decides: an enabled RdpBlock rule answers first, then the RdpAllow rule
// is looked up, and only then other enabled inbound rules that allow ICMPv4. With none of them the
// answer is 'BLOCK'.
TEST(StateScripts, PingStateAndPingRule) {
  std::string state = pingStateScript();
  EXPECT_TRUE(state.starts_with(
      "$x=Get-NetFirewallRule -DisplayName 'RdpBlock-ICMP-Ping' -ErrorAction SilentlyContinue | "
      "Select-Object -First 1\nif ($x -and \"$($x.Enabled)\" -eq 'True') { 'BLOCK'; return }\n"
      "$x=Get-NetFirewallRule -DisplayName 'RdpAllow-ICMP-Ping'"));
  EXPECT_TRUE(has(state, "Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True"));
  EXPECT_TRUE(has(state, "\"$($_.Protocol)\" -eq 'ICMPv4' -and \"$($_.IcmpType)\" -match '8'"));
  EXPECT_TRUE(state.ends_with("if ($f.Count -gt 0) { 'ALLOW' } else { 'BLOCK' }"));

  // Only the exact word "allow" opens ping. Anything else, "Allow" and the empty string included,
  // falls to Block.
  struct Case {
    std::string action, cmdletAction;
  } cases[] = {{"allow", "Allow"}, {"block", "Block"}, {"Allow", "Block"}, {"", "Block"}};
  for (const auto& c : cases)
    EXPECT_TRUE(has(pingAddRuleScript("RdpAllow-ICMP-Ping", c.action),
                    "New-NetFirewallRule -DisplayName 'RdpAllow-ICMP-Ping' -Group 'Tavimor' "
                    "-Direction Inbound -Action " +
                        c.cmdletAction + " -Protocol ICMPv4 -IcmpType 8 -ErrorAction Stop"))
        << c.action;
  EXPECT_TRUE(pingAddRuleScript("RdpBlock-ICMP-Ping", "block")
                  .ends_with("{ 'ok' } else { 'ERR: 规则未创建' }"));
}

// A ban names one real address; an older build's looser filter still lifts what it stored.
TEST(ValidIP, RealAddressesOnlyWhileOlderBansStayLiftable) {
  // validIP takes only well-formed addresses: no octet above 255, no leading zero, no second "::".
  // liftableBan goes by the look of the text: malformed addresses pass, but blanks, quotes,
  // slashes, a zone suffix and words without dot or colon do not. It also has a length limit: the
  // row built from 44 digits and a dot, 45 characters, still passes, and one character more is
  // refused. Each row that is valid is liftable too, so a new ban can be lifted again.
  struct Case {
    std::string ip;
    bool valid;
    bool liftable;
  } cases[] = {
      {"203.0.113.7", true, true},
      {"::1", true, true},
      {"2001:db8::1", true, true},
      {"FE80::ABCD", true, true},
      {"::ffff:1.2.3.4", true, true},
      {"a.b", false, true},
      {"1.2.3", false, true},
      {"010.0.0.1", false, true},
      {"1.2.3.256", false, true},
      {"1::2::3", false, true},
      {std::string(44, '1') + ".", false, true},
      {"", false, false},
      {"abc", false, false},
      {"DNS", false, false},
      {"203.0.113.0/24", false, false},
      {"1.2.3.4 ", false, false},
      {"1.2.3.4'", false, false},
      {"fe80::1%3", false, false},
      {std::string(45, '1') + ".", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validIP(c.ip), c.valid) << c.ip;
    EXPECT_EQ(liftableBan(c.ip), c.liftable) << c.ip;
  }
}

// A mixed set matches neither state, so a false answer for "on" does not mean the firewall is off.
// The empty list needs its own rule, because a plain check that all elements match would be true
// for it.
TEST(ProfilesVerification, EveryProfileReadInTheRequestedState) {
  std::vector<ProfileState> on{{"Domain", true}, {"Private", true}, {"Public", true}};
  std::vector<ProfileState> mixed{{"Domain", true}, {"Private", false}, {"Public", true}};
  std::vector<ProfileState> off{{"Domain", false}, {"Private", false}, {"Public", false}};
  EXPECT_TRUE(profilesAre(on, true));
  EXPECT_FALSE(profilesAre(mixed, true));
  EXPECT_FALSE(profilesAre(mixed, false));
  EXPECT_TRUE(profilesAre(off, false));
  EXPECT_FALSE(profilesAre({}, true)) << "nothing read back confirms nothing";
  EXPECT_FALSE(profilesAre({}, false));
}

}  // namespace
}  // namespace qvx
