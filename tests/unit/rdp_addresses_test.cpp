// Address lists and intervals: parsing, text forms, complements, and comparing what the
// firewall prints back with what the operator wrote.
#include <gtest/gtest.h>

#include <optional>

#include "address/intervals.h"
#include "address/ip_list.h"

namespace qvx {
namespace {

using Strings = std::vector<std::string>;

// An interval as "lo-hi" text (addrText of both ends), or "none".
std::string shown(const std::optional<Ival>& iv) {
  if (!iv) return "none";
  return addrText(iv->lo) + "-" + addrText(iv->hi) + (iv->lo.size == 4 ? " v4" : " v6");
}

TEST(RdpAddresses, AddressTextsParseAndPrintCanonically) {
  struct Case {
    std::string in, out;  // out "" when invalid
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", ""},
      {"1.2.3.256", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.-4", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longest run
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},               // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is plain IPv6
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", ""},  // "::" must stand for a group
      {"1::2::3", ""},
      {":::", ""},
      {":1::", ""},
      {"1:2:3:4:5:6:7", ""},
      {"12345::", ""},
      {"::ffff:1.2.3.04", ""},
      {"1.2.3.4::", ""},
      {"fe80::1%eth0", ""},
      {"g::", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto a = parseAddress(c.in);
    EXPECT_EQ(a ? addrText(a->value) : "", c.out) << c.in;
  }
}

// Windows writes IPv4 sources of logon events as IPv4-mapped IPv6 addresses: the agent
// takes them as the IPv4 addresses they are, and leaves every other text as it is.
TEST(RdpAddresses, MappedSourcesAsIPv4Text) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"::FFFF:203.0.113.5", "203.0.113.5"},
      {"0:0:0:0:0:ffff:203.0.113.5", "203.0.113.5"},
      {"::ffff:cb00:7105", "203.0.113.5"},
      {"203.0.113.5", "203.0.113.5"},
      {"2001:DB8::1", "2001:DB8::1"},
      {"::1", "::1"},
      {"::ffff:0:203.0.113.5", "::ffff:0:203.0.113.5"},
      {"::ffff:1.2.3", "::ffff:1.2.3"},
      {" ::ffff:1.2.3.4", " ::ffff:1.2.3.4"},
      {"-", "-"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unmappedIPv4(c.in), c.out) << c.in;
}

TEST(RdpAddresses, IntervalsCoverAddresses) {
  Ival v4 = *ipInterval("198.51.100.0/24"), mapped = *ipInterval("::ffff:198.51.100.0/120");
  EXPECT_TRUE(covers(v4, *parseIPv4("198.51.100.9")));
  EXPECT_FALSE(covers(v4, *parseIPv4("198.51.101.0")));
  EXPECT_TRUE(covers(mapped, *parseIPv4("198.51.100.9"))) << "its mapped form";
  EXPECT_FALSE(covers(v4, *parseIPv6("::ffff:198.51.100.9"))) << "a 16-byte value is no IPv4";
  EXPECT_FALSE(covers(*ipInterval("2001:db8::/32"), *parseIPv4("32.1.13.184")));
}

TEST(RdpAddresses, EntryIntervals) {
  struct Case {
    std::string entry, interval;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4-1.2.3.4 v4"},
      {"192.168.1.77/30", "192.168.1.76-192.168.1.79 v4"},  // host bits ignored
      {"1.2.3.4/24", "1.2.3.0-1.2.3.255 v4"},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255 v4"},
      {"10.1.2.3/32", "10.1.2.3-10.1.2.3 v4"},
      {"::ffff:1.2.3.4", "1.2.3.4-1.2.3.4 v4"},  // a mapped address alone is IPv4
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0-::ffff:1.2.3.255 v6"},  // with a prefix, IPv6
      {"2001:db8::7/126", "2001:db8::4-2001:db8::7 v6"},
      {"::/0", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff v6"},
      {"fe80::/10", "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff v6"},
      {"1.2.3.4/33", "none"},
      {"1.2.3.4/024", "none"},
      {"1.2.3.4/", "none"},
      {"::/129", "none"},
      {"1.2.3.4/255.255.255.0", "none"},  // masks are a firewall form, not an entry
      {"1.2.3.4-1.2.3.9", "none"},
      {"any", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(ipInterval(c.entry)), c.interval) << c.entry;
    EXPECT_EQ(validIPOrCIDR(c.entry), c.interval != "none") << c.entry;
  }
}

TEST(RdpAddresses, ComplementEdgeCases) {
  const std::string all6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    Strings entries, ranges;
  } cases[] = {
      {{}, {"0.0.0.0-255.255.255.255", all6}},
      {{"1.2.3.4"}, {"0.0.0.0-1.2.3.3", "1.2.3.5-255.255.255.255", all6}},
      {{"0.0.0.0"}, {"0.0.0.1-255.255.255.255", all6}},
      {{"255.255.255.255"}, {"0.0.0.0-255.255.255.254", all6}},
      {{"0.0.0.0/0"}, {all6}},
      {{"0.0.0.0/0", "::/0"}, {}},
      {{"1.2.3.0/25", "1.2.3.128/25"}, {"0.0.0.0-1.2.2.255", "1.2.4.0-255.255.255.255", all6}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255", all6}},
      {{"10.1.0.0/16", "10.0.0.0/8"}, {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255", all6}},
      {{"1.2.3.0/31", "1.2.3.3"},
       {"0.0.0.0-1.2.2.255", "1.2.3.2", "1.2.3.4-255.255.255.255", all6}},
      {{"::ffff:1.2.3.4"}, {"0.0.0.0-1.2.3.3", "1.2.3.5-255.255.255.255", all6}},
      {{"::1"}, {"0.0.0.0-255.255.255.255", "::", "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::"},
       {"0.0.0.0-255.255.255.255", "::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}},
      // A gap inside the mapped block keeps its IPv6 form on both ends.
      {{"::/0", "0.0.0.0/0", "::ffff:1.2.3.4/128"}, {}},
      {{"::ffff:0:0/96", "0.0.0.0/0"},
       {"::-::fffe:ffff:ffff", "::1:0:0:0-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"::/97", "::ffff:1.2.3.4/128", "0.0.0.0/0"},
       {"::8000:0-::ffff:1.2.3.3", "::ffff:1.2.3.5-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"bad", "1.2.3.4/40"}, {"0.0.0.0-255.255.255.255", all6}},  // invalid entries skipped
  };
  for (const auto& c : cases) EXPECT_EQ(complementRanges(c.entries), c.ranges) << c.entries.size();
}

TEST(RdpAddresses, OperatorListsSplitAndValidate) {
  EXPECT_EQ(splitIPFields(" 1.2.3.4,5.6.7.8;\t9.9.9.9\r\n\n 10.0.0.0/8 ,,"),
            (Strings{"1.2.3.4", "5.6.7.8", "9.9.9.9", "10.0.0.0/8"}));
  EXPECT_EQ(splitIPFields("1.2.3.4，5.6.7.8；9.9.9.9\u3000"),
            (Strings{"1.2.3.4", "5.6.7.8", "9.9.9.9"}))
      << "full-width separators split, U+3000 is trimmed";
  EXPECT_TRUE(splitIPFields(" ,;，\t").empty());

  struct Case {
    std::string text;
    Strings list;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {" \r\n", {}, ""},
      {"1.2.3.4，1.2.3.4；FE80::1 fe80::1", {"1.2.3.4", "FE80::1", "fe80::1"}, ""},
      {"1.2.3.4/24", {"1.2.3.4/24"}, ""},
      {"1.2.3.4, 1.2.3.999, 5.6.7.8",
       {},
       R"("1.2.3.999" 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24))"},
      {"a\"b\\c", {}, R"("a\"b\\c" 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24))"},
      {"1.2.3.4\u200b", {}, R"("1.2.3.4\u200b" 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24))"},
  };
  for (const auto& c : cases) {
    auto r = parseIPList(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value(), c.list) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RdpAddresses, ReadBackFormsStandForTheEntries) {
  struct Case {
    std::string element, interval;
  } cases[] = {
      {"1.2.3.4/32", "1.2.3.4-1.2.3.4 v4"},
      {"1.2.3.4-1.2.3.4", "1.2.3.4-1.2.3.4 v4"},
      {"10.0.0.0/255.0.0.0", "10.0.0.0-10.255.255.255 v4"},
      {"10.1.2.3/255.255.255.252", "10.1.2.0-10.1.2.3 v4"},
      {"10.0.0.0/255.0.255.0", "none"},  // not a contiguous mask
      {"2001:db8::1/128", "2001:db8::1-2001:db8::1 v6"},
      {"ff02::1-ff02::1", "ff02::1-ff02::1 v6"},
      {"::ffff:1.2.3.0-::ffff:1.2.3.9", "1.2.3.0-1.2.3.9 v4"},
      {"1.2.3.9-1.2.3.0", "none"},
      {"1.2.3.0-::1", "none"},
      {"LocalSubnet", "none"},
      {"Any", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(readBackInterval(c.element)), c.interval) << c.element;

  EXPECT_EQ(filterIPList("1.2.3.4/32,10.0.0.0/255.0.0.0, ff02::1-ff02::1,LocalSubnet,Any,"
                         "1.2.3.4/32,junk,1.2.3.5"),
            (Strings{"1.2.3.4/32", "10.0.0.0/255.0.0.0", "ff02::1-ff02::1", "1.2.3.5"}));

  // What netsh and the PowerShell address filter print for the operator's entries.
  const Strings wanted{"1.2.3.4",         "10.0.0.0/8",     "192.168.1.77/30", "2001:DB8:0::1",
                       "2001:db8:1::/48", "::ffff:9.9.9.9", "FE80::1"};
  struct Present {
    Strings present, missing;
  } reads[] = {
      {{"1.2.3.4/32", "10.0.0.0/8", "192.168.1.77/30", "2001:db8::1/128", "2001:db8:1::/48",
        "::ffff:9.9.9.9/128", "fe80::1/128"},
       {}},
      {{"1.2.3.4", "10.0.0.0/255.0.0.0", "192.168.1.76/255.255.255.252", "2001:db8::1",
        "2001:db8:1::/48", "9.9.9.9", "fe80::1"},
       {}},
      {{"1.2.3.4-1.2.3.4", "10.0.0.0-10.255.255.255", "192.168.1.76-192.168.1.79",
        "2001:db8::1-2001:db8::1", "2001:db8:1::-2001:db8:1:ffff:ffff:ffff:ffff:ffff",
        "9.9.9.9-9.9.9.9", "FE80::1"},
       {}},
      // A wider network, a neighbour or a part does not stand for an entry.
      {{"1.2.3.0/24", "10.0.0.0/9", "192.168.1.77/32", "2001:db8::2/128", "2001:db8::/32",
        "9.9.9.8-9.9.9.9", "fe80::/64"},
       wanted},
      {{}, wanted},
  };
  for (const auto& r : reads) EXPECT_EQ(missingFrom(r.present, wanted), r.missing);
  EXPECT_EQ(missingFrom({"fe80::1"}, {"FE80::1", "fe80::2"}), Strings{"fe80::2"})
      << "case ignored; the missing entry as written";
}

TEST(RdpAddresses, ElementsAndLines) {
  EXPECT_EQ(splitAddrElems(" 1.2.3.4/32 ,, 0.0.0.0-1.2.3.3 ,"),
            (Strings{"1.2.3.4/32", "0.0.0.0-1.2.3.3"}));
  EXPECT_TRUE(splitAddrElems("").empty());
  EXPECT_EQ(splitLines("Remote Desktop - Shadow (TCP-In)\r\n\r\n 远程桌面 - 用户模式(TCP-In) \n"),
            (Strings{"Remote Desktop - Shadow (TCP-In)", "远程桌面 - 用户模式(TCP-In)"}));
}

}  // namespace
}  // namespace qvx
