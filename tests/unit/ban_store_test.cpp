// The ban store file and the exemption tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "autoban/ban_store.h"
#include "exemptions/exemptions.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

class BanStore : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::filesystem::create_directories(scope_.dataDir());
    std::ofstream(scope_.dataDir() / "bans.json", std::ios::binary) << text;
  }
  std::string read() {
    return platform::readFile(scope_.dataDir() / "bans.json").value_or("<missing>");
  }
  test::DataDirScope scope_;
};

TEST_F(BanStore, UnreadableOrForeignContentReadsEmpty) {
  EXPECT_TRUE(loadBans().empty()) << "no file";
  for (const char* text : {"", "null", "{\"ip\":\"1.2.3.4\",\"until\":5}", "[1,", "\"x\""}) {
    write(text);
    EXPECT_TRUE(loadBans().empty()) << text;
  }
}

// What the report shows: no store (null) only when there is no file to read; a file that
// holds no list of bans is an empty store.
TEST_F(BanStore, AReadableFileIsAStoreEvenWithoutAList) {
  EXPECT_EQ(readBanStore(), std::nullopt) << "no file";
  for (const char* text : {"", "null", "{\"ip\":\"1.2.3.4\",\"until\":5}", "[1,", "\"x\""}) {
    write(text);
    EXPECT_EQ(readBanStore(), std::vector<BanEntry>{}) << text;
  }
  write(R"([{"ip":"1.2.3.4","until":5}])");
  EXPECT_EQ(readBanStore(), (std::vector<BanEntry>{{"1.2.3.4", 5}}));
}

TEST(BanRules, TheBansTheFirewallHolds) {
  Json rows = Json::parse(R"([{"name":"RdpBlock-203.0.113.7","remote":"203.0.113.7/32"},)"
                          R"({"name":"RdpBlock-ICMP-Ping"},{"name":"Tavimor-Port-80-TCP"},)"
                          R"({"name":"RdpBlock-2001:db8::7"},{"name":"RdpBlock-203.0.113.7"},)"
                          R"({"name":"RdpBlock-"},{"name":5},[1],{"name":"rdpblock-1.2.3.4"}])");
  EXPECT_EQ(bansFromRules(rows, 99),
            (std::vector<BanEntry>{{"203.0.113.7", 99}, {"2001:db8::7", 99}}));
  EXPECT_TRUE(bansFromRules(nullptr, 99).empty()) << "no ban rule listed";
}

TEST_F(BanStore, EntriesInOrderWithOddMembers) {
  write(R"([{"ip":"1.1.1.1","until":10,"extra":true},{"until":7,"ip":"2.2.2.2"},)"
        R"({"ip":"3.3.3.3"},{"ip":4,"until":9},{"ip":"5.5.5.5","until":12.9},7,)"
        R"({"ip":"1.1.1.1","until":"soon"}])");
  EXPECT_EQ(loadBans(),
            (std::vector<BanEntry>{
                {"1.1.1.1", 10}, {"2.2.2.2", 7}, {"3.3.3.3", 0}, {"5.5.5.5", 12}, {"1.1.1.1", 0}}));
}

// The store is read without building a document of it: each shape of entry as a document
// would read it.
TEST(BanStoreText, EntriesReadAsTheDocumentWould) {
  struct Case {
    const char* text;
    std::optional<std::vector<BanEntry>> bans;
  };
  const Case cases[] = {
      {"null", std::vector<BanEntry>{}},
      {" [ ] ", std::vector<BanEntry>{}},
      {"{}", std::nullopt},
      {"[{\"ip\":\"1.1.1.1\"}", std::nullopt},
      {"[{\"ip\":\"1.1.1.1\",\"until\":1}] x", std::nullopt},
      // The last of a duplicate member counts, as in a document.
      {R"([{"ip":5,"ip":"1.1.1.1","until":1,"until":2}])", std::vector<BanEntry>{{"1.1.1.1", 2}}},
      {R"([{"ip":"1.1.1.1","ip":[1]}])", std::vector<BanEntry>{}},
      // Members that are lists or objects, and what is nested in them, are no entry's.
      {R"([{"ip":"2.2.2.2","until":{"ip":"9.9.9.9","until":7}}])",
       std::vector<BanEntry>{{"2.2.2.2", 0}}},
      {R"([{"x":{"ip":"9.9.9.9"},"ip":"3.3.3.3","until":3}])",
       std::vector<BanEntry>{{"3.3.3.3", 3}}},
      {R"([[{"ip":"9.9.9.9","until":1}],{"ip":null,"until":-4}])", std::vector<BanEntry>{{"", -4}}},
      {R"([{"ip":"4.4.4.4","until":18446744073709551615},{"ip":"5.5.5.5","until":1e300}])",
       std::vector<BanEntry>{{"4.4.4.4", INT64_MAX}, {"5.5.5.5", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBans(c.text), c.bans) << c.text;
  EXPECT_EQ(decodeBans(std::string("[]\0", 3)), std::nullopt) << "a NUL in the file";
}

TEST_F(BanStore, SavedCompactIpThenUntilAndReadBack) {
  std::vector<BanEntry> bans{{"203.0.113.7", 1700003600}, {"2001:db8::1", -1}};
  ASSERT_TRUE(saveBans(bans));
  EXPECT_EQ(read(), R"([{"ip":"203.0.113.7","until":1700003600},{"ip":"2001:db8::1","until":-1}])");
  EXPECT_EQ(loadBans(), bans);
  ASSERT_TRUE(saveBans({}));
  EXPECT_EQ(read(), "[]");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(scope_.dataDir()))
    files += e.path().filename().string().starts_with("bans.json");
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST_F(BanStore, RemoveBanDropsEveryDuplicateAndAlwaysRewrites) {
  write(R"([{"ip":"1.1.1.1","until":1},{"ip":"2.2.2.2","until":2},{"ip":"1.1.1.1","until":3}])");
  removeBan("1.1.1.1");
  EXPECT_EQ(read(), R"([{"ip":"2.2.2.2","until":2}])");
  write(R"([ {"ip":"2.2.2.2", "until":2} ])");
  removeBan("9.9.9.9");
  EXPECT_EQ(read(), R"([{"ip":"2.2.2.2","until":2}])") << "rewritten in compact form";
  removeBan(" 2.2.2.2");
  EXPECT_EQ(loadBans().size(), 1u) << "the address is compared byte for byte";
  std::filesystem::remove_all(scope_.dataDir());
  removeBan("2.2.2.2");
  EXPECT_EQ(read(), "[]") << "the data directory is made again";
}

// Text that is no address is never banned; of the addresses, only public ones are. The
// rows marked "was" were banned when the check compared text.
TEST(IsPrivateIP, PlaceholdersNonAddressesAndSpecialRanges) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {
      {"", true},
      {"-", true},
      {"172.16", true},
      {"172.20.5abc", true},
      {" 10.0.0.1", true},
      {"010.0.0.1", true},  // was: not an address in any reading Windows shares
      {"127.0.0.1", true},
      {"127.5.5.5", true},
      {"::1", true},
      {"10.0.0.1", true},
      {"192.168.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"169.254.3.4", true},
      {"fe80::1", true},
      {"FE80::1", true},          // was
      {"febf::1", true},          // was
      {"0.0.0.0", true},          // was
      {"::", true},               // was
      {"255.255.255.255", true},  // was
      {"240.0.0.1", true},        // was
      {"224.0.0.1", true},        // was
      {"ff02::1", true},          // was
      {"fc00::1", true},          // was
      {"fd00::1", true},          // was
      {"100.64.0.1", true},       // was
      {"100.127.255.255", true},  // was
      {"::ffff:10.0.0.1", true},  // was
      {"::FFFF:127.0.0.1", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"11.0.0.1", false},
      {"1.2.3.4", false},
      {"223.255.255.255", false},
      {"::2", false},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:203.0.113.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateIP(c.ip), c.priv) << "'" << c.ip << "'";
}

// A pattern ending in "." or "*" covers whole address parts; a network covers exactly its
// addresses. Rows marked "was" matched otherwise before: a pattern's text prefix crossed
// into the next part, and a network covered its first three parts whatever its length.
TEST(WhitelistPattern, ExactPrefixAndNetworks) {
  struct Case {
    const char* pattern;
    const char* ip;
    bool matches;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {" 203.0.113.7\t", "203.0.113.7", true},
      {"203.0.113.7", " 203.0.113.7", false},
      {"203.0.113.7", "203.0.113.70", false},
      {"", "1.2.3.4", false},
      {"   ", "1.2.3.4", false},
      // Networks.
      {"10.0.0.0/8", "10.0.0.7", true},
      {"10.0.0.0/8", "10.1.2.3", true},  // was false
      {"10.0.0.0/8", "11.0.0.1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.0", false},    // was true
      {"1.2.3.4/32", "1.2.3.255", false},  // was true
      {"1.2.3.4/32", "1.2.4.1", false},
      {"198.51.0.0/16", "198.51.7.7", true},  // was false
      {"198.51.0.0/16", "198.51.0.9", true},
      {"198.51.0.0/16", "198.52.0.1", false},
      {"198.51.100.77/24", "198.51.100.1", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"1.2.3/24", "1.2.3.4", false},
      {"1.2.3.0/33", "1.2.3.4", false},
      {"1.2.3.0/x", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8::1", true},  // was false
      {"2001:db8::/32", "2001:db8:ffff:1::2", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8:1::/48", "2001:DB8:1:2::5", true},
      {"2001:db8:1::/48", "2001:db8:2::5", false},
      {"::ffff:198.51.100.0/120", "198.51.100.9", true},
      {"10.0.0.0/8", "not an address", false},
      // Whole parts.
      {"192.168.1.*", "192.168.1.7", true},
      {"192.168.1.*", "192.168.10.7", false},   // was true
      {"192.168.1.*", "192.168.100.7", false},  // was true
      {"192.168.1.*", "192.168.2.7", false},
      {"203.0.11.*", "203.0.11.5", true},
      {"203.0.11.*", "203.0.113.77", false},  // was true
      {"10.", "10.9.9.9", true},
      {"10.", "100.1.1.1", false},  // was true
      {"10.*.*", "10.9.9.9", true},
      {"10.*.*", "11.9.9.9", false},
      {"10.*.*", "100.9.9.9", false},  // was true
      {"192.0.2.", "192.0.2.44", true},
      {"192.0.2.", "192.0.22.1", false},  // was true
      {"1.2.3.4*", "1.2.3.4", true},
      {"1.2.3.4*", "1.2.3.45", false},  // was true
      {"*", "8.8.8.8", true},
      {".*.", "8.8.8.8", true},
      {"*", "2001:db8::1", true},
      {"10", "10.0.0.1", false},
      {"2001:db8:*", "2001:db8:1::2", true},
      {"2001:db8:*", "2001:db8::1", true},
      {"2001:db8:*", "2001:db9::1", false},
      {"2001:db8:3*", "2001:db8:3::9", true},
      {"2001:db8:3*", "2001:db8:30::9", false},  // was true
      {"2001:db8:3*", "2001:DB8:3:0::9", true},
      {"2001:db8:*", "203.0.113.7", false},
      {"10.*", "::ffff:10.1.1.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whitelistPatternMatches(c.pattern, c.ip), c.matches)
        << "'" << c.pattern << "' vs '" << c.ip << "'";
}

TEST(IsWhitelisted, BothListsFromTheConfiguration) {
  test::DataDirScope scope;
  EXPECT_FALSE(isWhitelisted("8.8.8.8")) << "no configuration: empty lists";
  scope.writeConfig(R"({"banWhitelist":["198.51.100.*"],"allowedIPs":[" 203.0.113.9 "]})");
  struct Case {
    const char* ip;
    bool listed;
  } cases[] = {
      {"198.51.100.20", true},
      {"203.0.113.9", true},  // only in allowedIPs
      {"203.0.113.90", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWhitelisted(c.ip), c.listed) << c.ip;
    EXPECT_EQ(banExempt(c.ip), c.listed) << c.ip;
  }
  scope.writeConfig(R"({"banWhitelist":["*"]})");
  EXPECT_TRUE(isWhitelisted("8.8.8.8"));
  EXPECT_FALSE(isWhitelisted("")) << "an empty address is never whitelisted";
}

}  // namespace
}  // namespace qvx
