/*
 * Feeds captured and handmade netsh output to the parser and to the small functions that judge its
 * words, without running netsh. netshParseRules turns a listing into one record per rule, with
 * fixed keys whatever the language but with the values left as printed. yesNo, netIsIn, netIsAllow
 * and netIsAny then give those values a meaning, so a new language needs its labels in the parser
 * and its words in these functions. netshAddOK and netshNoMatch read the messages of a command
 * instead of a listing.
 */
#include <gtest/gtest.h>

#include "exec/native.h"
#include "support/fixtures.h"
#include "util/text.h"

namespace qvx {
namespace {

// The first rule is compared as a whole, so the rows of the ICMP type and code table must not add
// a key, and a rule without ports has no port keys at all. Labels the parser has no key for, such
// as "Edge traversal", are left out and not stored under their own name.
TEST(NetshParse, EnglishListingWithIcmpSubTable) {
  auto rules = netshParseRules(
      test::fixture("netsh_show_rule_all_en_server2019_hackback_icmp-typecode_portlist.txt"));
  // Stops the test when the count is wrong, since the elements are indexed right after.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (RuleRecord{{"name", "ping"},
                                  {"enabled", "Yes"},
                                  {"dir", "In"},
                                  {"profile", "Domain,Private,Public"},
                                  {"group", ""},
                                  {"localip", "Any"},
                                  {"remoteip", "Any"},
                                  {"proto", "ICMPv4"},
                                  {"action", "Allow"}}));
  EXPECT_EQ(rules[1].at("localport"), "80,64831,6666");
  EXPECT_EQ(rules[1].at("remoteport"), "Any");
  EXPECT_EQ(rules[1].count("Edge traversal"), 0u);
}

// The keys equal those of the English listing, but the values stay Chinese. A caller must not
// compare them with English words.
TEST(NetshParse, ChineseListingWithBlankInAddressLabels) {
  auto rules = netshParseRules(
      test::fixture("netsh_show_rule_zh-CN_chrome-cdp_chat-transcript_whitespace-collapsed.txt"));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], (RuleRecord{{"name", "Chrome CDP 9222"},
                                  {"enabled", "是"},
                                  {"dir", "入"},
                                  {"profile", "域,专用,公用"},
                                  {"group", ""},
                                  {"localip", "任何"},
                                  {"remoteip", "任何"},
                                  {"proto", "TCP"},
                                  {"localport", "9222"},
                                  {"remoteport", "任何"},
                                  {"action", "允许"}}));
  // The same record passed through the word functions: this is how a value is meant to be read,
  // independent of the language of the system.
  EXPECT_TRUE(yesNo(rules[0].at("enabled")));
  EXPECT_TRUE(netIsIn(rules[0].at("dir")));
  EXPECT_TRUE(netIsAllow(rules[0].at("action")));
  EXPECT_TRUE(netIsAny(rules[0].at("remoteip")));
}

// Real listings of different shapes. The count shows that no rule was split or merged, and the key
// check that no label outside the known set got through.
TEST(NetshParse, EveryEnglishListingFixture) {
  struct Case {
    const char* file;
    size_t rules;
  } cases[] = {
      {"netsh_show_rule_all_en_win11-22000_enum-notes_excerpt.txt", 4},
      {"netsh_show_rule_en_localsend_iprange-list_cidr_defer-to-application.txt", 2},
      {"netsh_show_rule_en_single-rule_private-profile_onetoonesupport.txt", 1},
      {"netsh_show_rule_verbose_en_core-networking-iphttps_description_service.txt", 1},
  };
  for (const auto& c : cases) {
    auto rules = netshParseRules(test::fixture(c.file));
    ASSERT_EQ(rules.size(), c.rules) << c.file;
    for (const auto& r : rules) {
      // at() throws when the key is missing, so this demands a name in every record as well as a
      // non-empty one.
      EXPECT_FALSE(r.at("name").empty()) << c.file;
      for (const auto& [key, value] : r)
        EXPECT_TRUE(key == "name" || key == "enabled" || key == "dir" || key == "profile" ||
                    key == "group" || key == "localip" || key == "remoteip" || key == "proto" ||
                    key == "localport" || key == "remoteport" || key == "action" ||
                    key == "program" || key == "service")
            << key;
    }
  }
  // A name that holds colons keeps everything after the label's colon; a rule cut short
  // in the listing still gives a record.
  auto win11 =
      netshParseRules(test::fixture("netsh_show_rule_all_en_win11-22000_enum-notes_excerpt.txt"));
  // The value itself contains "ms-resource:", so a line must be split at its first colon only.
  EXPECT_EQ(win11[2].at("name"),
            "@{Microsoft.SecHealthUI_1000.22000.1.0_neutral__8wekyb3d8bbwe?ms-resource://"
            "Microsoft.SecHealthUI/resources/PackageDisplayName}");
  EXPECT_EQ(win11[1].at("dir"), "Out");
  EXPECT_EQ(win11[2].at("group"), "Windows Security");
  // The listing ends right after this rule's name, so the name is the one field it has. Code that
  // reads a record must expect other keys to be missing.
  EXPECT_EQ(win11[3].size(), 1u);
  auto localsend = netshParseRules(
      test::fixture("netsh_show_rule_en_localsend_iprange-list_cidr_defer-to-application.txt"));
  // Ranges, lists and prefixes are kept as the text netsh printed; the parser neither splits nor
  // checks them.
  EXPECT_EQ(localsend[0].at("localip"), "0.0.0.0-192.167.255.255,192.169.0.0-255.255.255.255");
  EXPECT_EQ(localsend[1].at("remoteip"), "192.168.0.0/16");
}

TEST(NetshParse, ListingQuotedInABatchFile) {
  // The listing as a script quoted it, each line behind "rem ": as netsh printed it once
  // the prefix is gone.
  std::string text =
      test::fixture("netsh_show_rule_en_win10-10049_remote-desktop_rem-prefixed.txt");
  std::string plain;
  // rfind with position 0 can only match at the start, so it is a prefix test, and substr(4)
  // removes just those four characters. Lines without the prefix pass unchanged, and the line feed
  // taken by the split is put back because blank lines separate rules.
  for (const auto& line : splitAll(text, '\n'))
    plain += (line.rfind("rem ", 0) == 0 ? line.substr(4) : line) + "\n";
  auto rules = netshParseRules(plain);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].at("name"), "Remote Desktop - Shadow (TCP-In)");
  EXPECT_EQ(rules[0].at("group"), "Remote Desktop");
  EXPECT_EQ(rules[0].at("profile"), "Domain,Private");
  // A label must be the whole text before the colon: "rem Rule Name" is not "Rule Name", so
  // nothing is recorded.
  EXPECT_TRUE(netshParseRules(text).empty()) << "with the prefix no label is known";
}

// Listings that are understood in part. Known labels are still collected and the rest ignored, so
// a record may lack its name, and a caller cannot take one for granted.
TEST(NetshParse, ListingsWithoutKnownLabels) {
  // Traditional Chinese keeps some English labels; French labels are not known at all.
  auto tw = netshParseRules(
      test::fixture("netsh_show_rule_all_findstr80_zh-TW_win11-22621_mixed-english-labels.txt"));
  for (const auto& r : tw)
    for (const auto& [key, value] : r)
      EXPECT_TRUE(key == "localip" || key == "remoteip" || key == "localport" ||
                  key == "remoteport" || key == "proto" || key == "name")
          << key;
  // French shares a few labels with English ("Direction :", "LocalIP :"), not the name.
  auto fr = netshParseRules(
      test::fixture("netsh_show_rule_fr-FR_icmpv4_typecode_indented-as-published.txt"));
  // The shared labels alone are enough to open a record, although no name line was recognized.
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0].count("name"), 0u);
  // The parser stores whatever follows a known label and does not check that it is a direction.
  EXPECT_EQ(fr[0].at("dir"), "Actif");
  EXPECT_TRUE(
      netshParseRules(test::fixture("netsh_no-rules-match_zh-CN_message_as-transcribed.txt"))
          .empty());
}

// The first name opens a record and the second closes it without a blank line between them. "Ok."
// and the four dashes do not end a rule, so the second LocalPort still belongs to "a" and replaces
// the 1 with 2.
TEST(NetshParse, EdgeCases) {
  // Two rules without a blank line; a value with colons; the full-width colon; "Ok."
  // inside a block; a four-dash line; a repeated key.
  auto rules = netshParseRules(
      "Rule Name: a\r\nRemoteIP: fe80::/64,::1\r\nOk.\r\nLocalPort: 1\r\n----\r\nLocalPort: 2\r\n"
      "Rule Name：b\r\nAction：Block\r\n\r\n\r\nEnabled: No\r\n");
  // The two blank lines in a row end one rule and do not produce an empty record between the
  // second and the third.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0],
            (RuleRecord{{"name", "a"}, {"remoteip", "fe80::/64,::1"}, {"localport", "2"}}));
  // The full-width colon separates like the ASCII one, here on both lines of the rule.
  EXPECT_EQ(rules[1], (RuleRecord{{"name", "b"}, {"action", "Block"}}));
  // After a blank line a field without a name starts a record of its own and is not added to the
  // rule before it.
  EXPECT_EQ(rules[2], (RuleRecord{{"enabled", "No"}}));
  EXPECT_TRUE(netshParseRules("").empty());
}

// Each value is put to all four functions, so a word must count for its own question and for no
// other. Blanks around a word and its letter case do not matter. An empty value means "any" but is
// neither yes, inbound nor allow, so a missing field read as "" never enables or allows something.
TEST(NetshWords, TableOfValues) {
  struct Case {
    const char* value;
    bool yes, in, allow, any;
  } cases[] = {
      {"YES", true, false, false, false},   {"  Yes ", true, false, false, false},
      {"是", true, false, false, false},    {"启用", true, false, false, false},
      {"no", false, false, false, false},   {"否", false, false, false, false},
      {"", false, false, false, true},      {"In", false, true, false, false},
      {" 入 ", false, true, false, false},  {"Out", false, false, false, false},
      {"ALLOW", false, false, true, false}, {"允许", false, false, true, false},
      {"阻止", false, false, false, false}, {"Any", false, false, false, true},
      {"任何", false, false, false, true},  {"任意", false, false, false, true},
      {"1", true, false, false, false},     {"enabled", true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yesNo(c.value), c.yes) << c.value;
    EXPECT_EQ(netIsIn(c.value), c.in) << c.value;
    EXPECT_EQ(netIsAllow(c.value), c.allow) << c.value;
    EXPECT_EQ(netIsAny(c.value), c.any) << c.value;
  }
}

// Success is judged by whole lines or their beginnings, not by letters found anywhere: "invoke"
// holds "ok" and 无法确定 holds 确定, yet both report failures. "Ok. is what it did not say" shows that
// a line starting with Ok. is not enough, and "Not Updated" that the word must come first.
TEST(NetshWords, SuccessAndNoMatchTexts) {
  EXPECT_TRUE(netshAddOK("Ok.\r\n"));
  EXPECT_TRUE(netshAddOK("确定。"));
  EXPECT_TRUE(netshAddOK("\r\nUpdated 2 rule(s).\r\nOk.\r\n\r\n"));
  EXPECT_TRUE(netshAddOK("已更新 1 规则。"));
  EXPECT_TRUE(
      netshAddOK(test::fixture("netsh_delete-then-show_en_deleted-1-rule_no-rules-match.txt")))
      << "its first command's Ok.";
  // Failures that hold the letters of a success word somewhere.
  for (const char* failure : {
           "",
           "An error occurred",
           "The requested operation requires elevation (Run as administrator).",
           "A specified value is not valid.\r\nUsage: add rule name=<string>",
           "Invalid token: invoke failed, look at the event log",
           "No rules match the specified criteria.",
           "无法确定规则的状态。",
           "请求的操作需要提升(作为管理员运行)。",
           "没有与指定条件匹配的规则。",
           "Ok. is what it did not say",
           "Not Updated",
       })
    EXPECT_FALSE(netshAddOK(failure)) << failure;
  // "No rules match" is not a success, so a caller that accepts it, for example when deleting, has
  // to ask netshNoMatch as well.
  EXPECT_FALSE(netshAddOK(test::fixture("netsh_no-rules-match_zh-CN_message_as-transcribed.txt")));
  EXPECT_FALSE(netshAddOK(test::fixture("sc_query_zh-CN_english-labels_localized-1060-error.txt")));
  EXPECT_TRUE(netshNoMatch(test::fixture("netsh_no-rules-match_zh-CN_message_as-transcribed.txt")));
  // This text passed netshAddOK above too, as it holds the output of two commands. The two answers
  // do not exclude each other, so the order in which a caller asks matters for joined output.
  EXPECT_TRUE(
      netshNoMatch(test::fixture("netsh_delete-then-show_en_deleted-1-rule_no-rules-match.txt")));
  EXPECT_TRUE(netshNoMatch("没有与指定条件匹配的规则。"));
  EXPECT_TRUE(netshNoMatch("NO RULES MATCH the specified criteria."));
  EXPECT_FALSE(netshNoMatch(
      test::fixture("netsh_show_rule_zh-CN_chrome-cdp_chat-transcript_whitespace-collapsed.txt")));
}

// Whichever colon comes first separates, ASCII or full-width, and a later one of either kind stays
// in the value: "a:b：c" gives "b：c". Key and value are trimmed at their ends, while blanks inside
// remain.
TEST(NetshWords, KeyValueSplit) {
  EXPECT_EQ(kv("  Rule Name:   x y ").key, "Rule Name");
  EXPECT_EQ(kv("  Rule Name:   x y ").value, "x y");
  EXPECT_EQ(kv("规则名称：中文").value, "中文");
  EXPECT_EQ(kv("a：b:c").key, "a");
  EXPECT_EQ(kv("a:b：c").value, "b：c");
  // Without a colon found is false, which tells such a line from one with an empty value.
  EXPECT_FALSE(kv("no separator").found);
}

// Blanks and line ends around the text are removed, so messages can be compared without their CR
// LF.
TEST(DecodeOem, NulTrimAndEmpty) {
  EXPECT_EQ(decodeOEM(""), "");
  EXPECT_EQ(decodeOEM("  Ok.\r\n"), "Ok.");
  // The length 7 counts 3 + 1 + 3 bytes and is needed: built from the literal alone, the string
  // would already end at the NUL and the cut would go untested.
  EXPECT_EQ(decodeOEM(std::string("abc\0def", 7)), "abc");
}

}  // namespace
}  // namespace qvx
