// The Windows HTTPS client (WinHTTP) and the region lookup on it, against the HTTPS test
// server that the Linux side starts (tests/e2e/wine_https_test.cpp passes its origin and
// CA here). Skipped when run without them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "exemptions/geo.h"
#include "platform/files.h"
#include "platform/https.h"
#include "win_test_util.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives the tests the server's origin and makes its CA trusted before a body runs. A skip or a
// failed assertion in SetUp keeps the body from running, so no test works with an empty origin_.
class WinHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* o = std::getenv("QVX_TEST_HTTPS_ORIGIN");
    const char* ca = std::getenv("QVX_TEST_CA_DER");
    if (!o || !ca) GTEST_SKIP() << "no HTTPS test server given";
    origin_ = o;
    ASSERT_TRUE(wintest::trustCa(ca)) << "cannot trust the test CA";
  }
  std::string origin_;
};

TEST_F(WinHttps, StatusBodyLimitsAndRedirects) {
  auto r = platform::httpsGet(origin_ + "/plain", seconds(10), 65536);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, "hello");

  // Reaching the size limit is no error: the call succeeds with a body cut to exactly 65536 bytes.
  r = platform::httpsGet(origin_ + "/long", seconds(10), 65536);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().body.size(), 65536u);

  r = platform::httpsGet(origin_ + "/redirect", seconds(10), 100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().body, "hello");

  // An HTTP error status still counts as a completed request, so callers must check status as well
  // as ok().
  r = platform::httpsGet(origin_ + "/missing", seconds(10), 100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 404);

  r = platform::httpsGet(origin_ + "/down", seconds(10), 100);
  EXPECT_FALSE(r.ok()) << "a redirect to plain http";
  EXPECT_FALSE(platform::httpsGet("http" + origin_.substr(5) + "/plain", seconds(10), 100).ok());
}

TEST_F(WinHttps, StalledServerIsCutAtTheLimit) {
  auto r = platform::httpsGet(origin_ + "/stall", milliseconds(2000), 100);
  ASSERT_FALSE(r.ok());
}

TEST_F(WinHttps, RegionLookup) {
  EXPECT_EQ(geoFetchFrom(origin_, "1.0.1.1"), "中国 广东 深圳");
  EXPECT_EQ(geoFetchFrom(origin_, "8.8.8.8"), "美国 Los Angeles");
  // A failed lookup gives an empty string, whatever the cause.
  EXPECT_EQ(geoFetchFrom(origin_, "6.6.6.6"), "") << "code 0";
  EXPECT_EQ(geoFetchFrom(origin_, "4.4.4.4"), "") << "404";
  // Pasted in raw, this text would add a second ip parameter to the query.
  EXPECT_EQ(geoFetchFrom(origin_, "1.2.3.4&ip=8.8.8.8"), "") << "sent percent-encoded";
}

}  // namespace
}  // namespace qvx
