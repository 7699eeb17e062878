// Region lookups against a real HTTPS server on loopback with a test CA.
#include <gtest/gtest.h>

#include "exemptions/geo.h"
#include "platform/files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

Json answer(const std::string& body, int status = 200) {
  return Json{{"status", status}, {"body", body}};
}

class GeoOverHttps : public ::testing::Test {
 protected:
  std::string fetch(const std::string& ip) { return geoFetchFrom(server_.origin(), ip); }

  test::HttpsTestServer server_;
  test::TrustScope trust_{server_.caPem()};
  test::DataDirScope data_;
};

TEST_F(GeoOverHttps, AnswersAndFailures) {
  server_.setRoutes({
      {"/ipdb?ip=1.0.1.1",
       answer(R"({"code":200,"data":{"country_code":"CN","country":"中国","province":"广东",)"
              R"("city":"深圳"}})")},
      {"/ipdb?ip=8.8.8.8",
       answer(R"({"code":200,"data":{"country_code":"US","country":"United States",)"
              R"("province":"California","city":"Los Angeles"}})")},
      {"/ipdb?ip=1.1.8.8",
       answer(R"({"code":200,"data":{"country_code":"HK","country":"中国","province":"香港",)"
              R"("city":"香港"}})")},
      {"/ipdb?ip=5.5.5.5",
       answer(R"({"code":200,"data":{"country_code":"ZZ","country":"Atlantis","province":"",)"
              R"("city":""}})")},
      {"/ipdb?ip=6.6.6.6", answer(R"({"code":0,"data":{"country_code":"CN","country":"中国"}})")},
      {"/ipdb?ip=7.7.7.7", answer(R"({"code":200,"data":{"country":"中国"}})", 503)},
      {"/ipdb?ip=9.9.9.9", answer("<html>busy</html>")},
  });
  EXPECT_EQ(fetch("1.0.1.1"), "中国 广东 深圳");
  EXPECT_EQ(fetch("8.8.8.8"), "美国 Los Angeles");
  EXPECT_EQ(fetch("1.1.8.8"), "中国香港 香港");
  EXPECT_EQ(fetch("5.5.5.5"), "Atlantis");
  EXPECT_EQ(fetch("6.6.6.6"), "") << "code 0";
  EXPECT_EQ(fetch("7.7.7.7"), "") << "status 503";
  EXPECT_EQ(fetch("9.9.9.9"), "") << "not JSON";
  EXPECT_EQ(fetch("4.4.4.4"), "") << "404";
  EXPECT_EQ(geoFetchFrom("https://127.0.0.1:1", "1.0.1.1"), "") << "nothing listening";
}

TEST_F(GeoOverHttps, TheAddressCannotRewriteTheRequest) {
  fetch("1.2.3.4&ip=8.8.8.8 HTTP/1.1\r\nX-Injected: 1");
  fetch("fe80::1%eth0");
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{
                "/ipdb?ip=1.2.3.4%26ip%3D8.8.8.8%20HTTP%2F1.1%0D%0AX-Injected%3A%201",
                "/ipdb?ip=fe80%3A%3A1%25eth0"}));
}

TEST_F(GeoOverHttps, CachedAnswersAndTheTenMinuteRetry) {
  ManualClock clock(1'700'000'000'000);
  GeoCache cache(clock, [this](const std::string& ip) { return fetch(ip); });
  server_.setRoutes(
      {{"/ipdb?ip=1.0.1.1", answer(R"({"code":200,"data":{"country_code":"CN","country":"中国",)"
                                   R"("province":"广东","city":"深圳"}})")}});
  EXPECT_EQ(cache.regionOf("1.0.1.1"), "中国 广东 深圳");
  EXPECT_EQ(cache.regionOf("1.0.1.1"), "中国 广东 深圳");
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "");
  clock.advanceSeconds(9 * 60);
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "");
  EXPECT_EQ(server_.requests().size(), 2u) << "one request per address so far";
  clock.advanceSeconds(60);
  EXPECT_EQ(cache.regionOf("2.2.2.2"), "");
  EXPECT_EQ(server_.requests().size(), 3u) << "a failed lookup is asked again after 10 minutes";
  cache.saveIfChanged();
  EXPECT_EQ(platform::readFile(geoCachePath()).value_or(""), "1.0.1.1\t中国 广东 深圳\n");
}

TEST_F(GeoOverHttps, AStalledServiceIsCutAtFiveSeconds) {
  server_.setRoutes({{"/ipdb?ip=3.3.3.3", {{"stall", true}}}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("3.3.3.3"), "");
  // Bounded: the lookup ends by itself (a hung request would hang this test instead).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qvx
