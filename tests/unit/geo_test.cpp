// The region of an address: the service's answer, the cache with its retry time and
// file, and the region whitelist.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "exemptions/geo.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

// Builds the JSON body the region service sends. The arguments are pasted in unescaped, so a quote
// or backslash in one would break the JSON and the test would then check the malformed-answer path
// instead.
std::string answer(const char* code, const char* country, const char* province, const char* city) {
  return std::string(R"({"code":200,"data":{"country_code":")") + code + R"(","country":")" +
         country + R"(","province":")" + province + R"(","city":")" + city + R"("}})";
}

// The country code, in either case, picks the Chinese country name; the unknown "XX" falls back to
// the service's own "Atlantis". Inside China province and city are both kept, elsewhere the city
// alone, or the province when the city is empty. A part equal to the one before it is dropped, so
// 北京 北京 gives one 北京. A status other than exactly 200 (200.5 included) or a country of the wrong
// type voids the whole answer, while a null country counts as absent.
TEST(GeoAnswer, RegionText) {
  struct Case {
    std::string body;
    const char* region;
  } cases[] = {
      {answer("CN", "中国", "广东", "深圳"), "中国 广东 深圳"},
      {answer("CN", "中国", "北京", "北京"), "中国 北京"},
      {answer("cn", "China", "Zhejiang", "Hangzhou"), "中国 Zhejiang Hangzhou"},
      {answer("US", "United States", "California", "Los Angeles"), "美国 Los Angeles"},
      {answer("US", "United States", "California", "California"), "美国 California"},
      {answer("US", "United States", "California", ""), "美国 California"},
      {answer("HK", "中国", "香港", "香港"), "中国香港 香港"},
      {answer("XX", "Atlantis", "", "Poseidonia"), "Atlantis Poseidonia"},
      {answer("", "", "", ""), ""},
      {answer("JP", "Japan", "日本", ""), "日本"},
      {R"({"code":0,"data":{"country_code":"CN","country":"中国"}})", ""},
      {R"({"code":200.5,"data":{"country_code":"CN","country":"中国"}})", ""},
      {R"({"code":200,"data":{"country_code":"US","country":5}})", ""},
      {R"({"code":200,"data":{"country_code":"DE","country":null}})", "德国"},
      {R"({"code":200,"msg":"x","data":{"country_code":"FR","extra":1}})", "法国"},
      {R"({"code":200})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(regionFromAnswer(c.body), c.region) << c.body;
}

// An unknown code gives "", which is what lets regionFromAnswer fall back to the country text of
// the service.
TEST(GeoAnswer, CountryNames) {
  EXPECT_EQ(countryCN("CN"), "中国");
  EXPECT_EQ(countryCN("us"), "美国");
  EXPECT_EQ(countryCN("Ir"), "伊朗");
  EXPECT_EQ(countryCN("XX"), "");
  EXPECT_EQ(countryCN(""), "");
}

// An entry matches a part of the region text, after the blanks around the entry are cut off.
// Letter case is compared exactly, unlike that of country codes.
TEST(GeoWhitelist, RegionWords) {
  EXPECT_TRUE(regionMatches("中国 广东 深圳", {"广东"}));
  EXPECT_TRUE(regionMatches("中国 广东 深圳", {"", " 中国 "})) << "entries are trimmed";
  EXPECT_TRUE(regionMatches("美国 Los Angeles", {"Los Angeles"})) << "blanks inside an entry";
  EXPECT_FALSE(regionMatches("美国 Los Angeles", {"los angeles"})) << "case matters";
  // A failed lookup also has the region "", so a blank entry in the config must not match it, or
  // every address without an answer would be whitelisted.
  EXPECT_FALSE(regionMatches("", {""}));
  // The label of private addresses matches nothing, even when an entry spells it exactly.
  EXPECT_FALSE(regionMatches("内网", {"内网"}));
}

// Gives each test its own data directory, a clock moved by hand and a scripted service. A test
// fills answers, runs a cache from make() and then reads asked to see which lookups really reached
// the service.
class GeoCacheTest : public ::testing::Test {
 protected:
  // The address is recorded before the answer is looked up, so failed requests count too. An
  // address without an entry in answers yields "", which the cache takes as a failure.
  std::string fetch(const std::string& ip) {
    asked.push_back(ip);
    auto it = answers.find(ip);
    return it == answers.end() ? "" : it->second;
  }
  // The callback holds this, so a cache made here must not outlive the fixture.
  GeoCache make() {
    return GeoCache(clock, [this](const std::string& ip) { return fetch(ip); });
  }
  // The marker text keeps a file that was never written apart from an empty one.
  std::string cacheFile() { return platform::readFile(geoCachePath()).value_or("<missing>"); }

  test::DataDirScope scope;
  ManualClock clock{1'700'000'000'000};
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
};

// A known region is kept, while a failure is remembered only until its retry time. Both kinds of
// hit must leave asked unchanged.
TEST_F(GeoCacheTest, AnswersKeptFailuresRetriedAfterTenMinutes) {
  answers = {{"1.1.1.1", "中国 广东 深圳"}};
  GeoCache cache = make();
  EXPECT_EQ(cache.regionOf("1.1.1.1"), "中国 广东 深圳");
  EXPECT_EQ(cache.regionOf("1.1.1.1"), "中国 广东 深圳");
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "");
  // One second short of the retry time: the failure still answers without a request.
  clock.advanceSeconds(599);
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "");
  EXPECT_EQ(asked, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"})) << "one request each";
  // 599 + 1 = 600 seconds, exactly ten minutes, so the retry limit is inclusive.
  clock.advanceSeconds(1);
  answers["2.2.2.2"] = "美国 Los Angeles";
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "美国 Los Angeles") << "asked again at 10 minutes";
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(GeoCacheTest, CacheFileRoundTrip) {
  answers = {{"1.1.1.1", "中国 广东 深圳"}, {"::1", "内网"}, {"3.3.3.3", "美国 Los Angeles"}};
  {
    GeoCache cache = make();
    cache.regionOf("1.1.1.1");
    cache.regionOf("::1");
    cache.regionOf("9.9.9.9");
    cache.regionOf("3.3.3.3");
    cache.saveIfChanged();
  }
  EXPECT_EQ(cacheFile(), "1.1.1.1\t中国 广东 深圳\n3.3.3.3\t美国 Los Angeles\n")
      << "every known region, without failures and without 内网";

  // A new process reads the file once, at its first lookup.
  std::ofstream(geoCachePath(), std::ios::binary)
      << "4.4.4.4\tA\r\nno tab here\n\tstarts with a tab\n5.5.5.5\tB\tC \n4.4.4.4\tD\n";
  // Forgets the requests of the first cache, so that an empty list below proves the file gave the
  // answers.
  asked.clear();
  GeoCache fresh = make();
  EXPECT_EQ(fresh.regionOf("4.4.4.4"), "D") << "a later line wins";
  EXPECT_EQ(fresh.regionOf("5.5.5.5"), "B\tC ") << "the rest of the line, tabs kept";
  EXPECT_TRUE(asked.empty());
  // With the file gone, a second read would lose D and send a request.
  std::filesystem::remove(geoCachePath());
  EXPECT_EQ(fresh.regionOf("4.4.4.4"), "D") << "the file is read only once";
}

// A region is the service's text: one holding a line break must not write a line that
// reads back as another address's region.
TEST_F(GeoCacheTest, RegionsThatWouldNotReadBackAreNotCached) {
  answers = {{"1.1.1.1", "美国\n8.8.8.8\t中国 广东"}, {"2.2.2.2", "A\r"}, {"3.3.3.3", "B"}};
  GeoCache cache = make();
  // The caller still gets the full text; such regions are kept out of the file only.
  for (const char* ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3"})
    EXPECT_EQ(cache.regionOf(ip), answers[ip]);
  cache.saveIfChanged();
  EXPECT_EQ(cacheFile(), "3.3.3.3\tB\n");
  EXPECT_EQ(decodeGeoCache(cacheFile()), (std::map<std::string, std::string>{{"3.3.3.3", "B"}}));
}

// The cheap checks come before the lookup: an empty word list or an address that is private or
// empty answers false without a request. The config changes between calls on the same cache, so
// each call must see the current list.
TEST_F(GeoCacheTest, WhitelistAsksOnlyWhenItCouldMatter) {
  answers = {{"8.8.8.8", "美国 Mountain View"}, {"1.1.1.1", "中国 广东 深圳"}};
  GeoCache cache = make();
  scope.writeConfig(R"({"banGeoWhitelist":[]})");
  EXPECT_FALSE(geoWhitelisted("8.8.8.8", cache));
  scope.writeConfig(R"({"banGeoWhitelist":[" 广东 "]})");
  EXPECT_FALSE(geoWhitelisted("192.168.1.5", cache));
  EXPECT_FALSE(geoWhitelisted("", cache));
  EXPECT_TRUE(asked.empty()) << "no lookup without words or for private addresses";
  EXPECT_TRUE(geoWhitelisted("1.1.1.1", cache));
  EXPECT_FALSE(geoWhitelisted("8.8.8.8", cache));
}

// A hostile or broken service cannot make the cache grow without bound: a region longer
// than anyone names is no answer, the entries are capped (the oldest go), and the file is
// written once per call of saveIfChanged, only when something was added.
TEST_F(GeoCacheTest, RegionsAndEntriesAreBoundedAndSavedOnlyWhenChanged) {
  const std::string huge(60000, 'x');
  EXPECT_EQ(regionFromAnswer(answer("US", "美国", "", huge.c_str())), "");
  // The limit counts bytes and is inclusive. "美国 " takes 3 + 3 + 1 = 7 bytes in UTF-8, so this
  // city fills the region to exactly kMaxRegionBytes.
  const std::string longest(kMaxRegionBytes - std::string("美国 ").size(), 'y');
  EXPECT_EQ(regionFromAnswer(answer("US", "美国", "", longest.c_str())), "美国 " + longest);

  GeoCache cache = make();
  // The <= makes one address more than the cap, "10.0" up to "10." plus kMaxGeoEntries. The keys
  // are plain text to the cache, so they need not be real addresses.
  for (size_t i = 0; i <= kMaxGeoEntries; ++i) answers["10." + std::to_string(i)] = "R";
  for (size_t i = 0; i <= kMaxGeoEntries; ++i) cache.regionOf("10." + std::to_string(i));
  cache.saveIfChanged();
  auto saved = decodeGeoCache(cacheFile());
  EXPECT_EQ(saved.size(), kMaxGeoEntries);
  EXPECT_FALSE(saved.count("10.0")) << "the oldest entry went";
  asked.clear();
  const std::string newest = "10." + std::to_string(kMaxGeoEntries);
  // Fetching 10.0 again adds an entry to a full cache. This is the unsaved change that the next
  // save must write, and it must not push out the newest entry asked for right after.
  EXPECT_EQ(cache.regionOf("10.0"), "R");
  EXPECT_EQ(cache.regionOf(newest), "R");
  EXPECT_EQ(asked, std::vector<std::string>{"10.0"}) << "only the dropped entry is asked again";

  std::filesystem::remove(geoCachePath());
  // Neither a hit nor a failure is something to save, so the file that appears below is owed to
  // 10.0 alone.
  cache.regionOf(newest);
  cache.regionOf("9.9.9.9");  // a failure
  cache.saveIfChanged();
  cache.saveIfChanged();
  cache.saveIfChanged();
  EXPECT_TRUE(std::filesystem::exists(geoCachePath())) << "10.0 came back since the last save";
  // Deleting the file makes a write visible: after a mere hit, saveIfChanged must not create it
  // again.
  std::filesystem::remove(geoCachePath());
  cache.regionOf(newest);
  cache.saveIfChanged();
  EXPECT_FALSE(std::filesystem::exists(geoCachePath())) << "nothing new: nothing written";

  // A file of an older build, larger than the cap and with over-long regions.
  std::string old;
  // Ten lines more than the cap, so 20.0 to 20.9 go and 20.10 is the oldest to stay. The over-long
  // line that follows must be dropped before the entries are counted, or it would push out 20.10
  // as well.
  for (size_t i = 0; i < kMaxGeoEntries + 10; ++i) old += "20." + std::to_string(i) + "\tR\n";
  old += "30.0.0.1\t" + huge + "\n";
  std::ofstream(geoCachePath(), std::ios::binary) << old;
  auto loaded = decodeGeoCache(old);
  EXPECT_EQ(loaded.size(), kMaxGeoEntries);
  EXPECT_FALSE(loaded.count("20.9"));
  EXPECT_TRUE(loaded.count("20.10")) << "the last ones written stay";
  EXPECT_FALSE(loaded.count("30.0.0.1"));
}

// The regions of many sources are asked side by side, and never after the budget or a
// stop request.
TEST_F(GeoCacheTest, LookUpAllAsksSideBySideWithinTheBudget) {
  std::mutex mu;
  std::condition_variable cv;
  // Both counters are guarded by mu, because the callback runs on several threads at once. They
  // may be read without it once lookUpAll has returned.
  size_t inFlight = 0, most = 0;
  GeoCache cache(clock, [&](const std::string& ip) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    // Wakes the waiting lookups so that they check the count again. If the limit were 4, the
    // fourth arrival would set most to 4 and leave, and the others would then pass because most
    // exceeds inFlight. The timeout keeps a cache that runs fewer at once from hanging the test.
    cv.notify_all();
    // Each lookup waits (at most a few seconds) until as many run as may run at once.
    cv.wait_for(lock, std::chrono::seconds(5),
                [&] { return inFlight >= GeoCache::kParallelLookups || most > inFlight; });
    --inFlight;
    return std::string("R ") + ip;
  });
  std::vector<std::string> ips;
  for (int i = 0; i < 20; ++i) ips.push_back("10.0.0." + std::to_string(i));
  ips.push_back(ips[0]);  // asked once
  // The result holds the addresses that were not asked, so an empty set means all of them were.
  EXPECT_EQ(cache.lookUpAll(ips, {}, std::chrono::seconds(60)), std::set<std::string>{});
  // Equality checks both sides: the full number ran together, and never more.
  EXPECT_EQ(most, GeoCache::kParallelLookups);
  EXPECT_EQ(cache.regionOf("10.0.0.7"), "R 10.0.0.7") << "kept for regionOf";

  // New addresses are needed here, as those above are already known and would not have to be
  // asked.
  std::vector<std::string> fresh{"10.1.0.1", "10.1.0.2"};
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(cache.lookUpAll(fresh, stopped.get_token(), std::chrono::seconds(60)),
            (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));
  // A budget of zero starts nothing. The same two addresses come back, so the stopped call left no
  // answer for them in the cache.
  EXPECT_EQ(cache.lookUpAll(fresh, {}, std::chrono::seconds(0)),
            (std::set<std::string>{"10.1.0.1", "10.1.0.2"}));
}

}  // namespace
}  // namespace qvx
