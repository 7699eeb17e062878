// The HTTPS client against a real TLS server on loopback with a test CA.
#include <gtest/gtest.h>

#include "platform/https.h"
#include "support/https_server.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::HttpsTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::string url(const std::string& target) const { return server_->origin() + target; }

  static test::HttpsTestServer* server_;
  test::TrustScope trust_{server_->caPem()};
};
test::HttpsTestServer* Https::server_ = nullptr;

TEST_F(Https, StatusAndBodyInEveryTransferForm) {
  std::string big(70000, 'x');
  server_->setRoutes({{"/plain", {{"body", "hello"}}},
                      {"/chunked", {{"body", big}, {"chunked", true}}},
                      {"/long", {{"body", big}}},
                      {"/gone", {{"status", 410}, {"body", "gone"}}}});
  auto r = platform::httpsGet(url("/plain"), seconds(5), 65536);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(r.value().body, "hello");

  r = platform::httpsGet(url("/chunked"), seconds(5), 100000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().body, big);

  for (const char* target : {"/long", "/chunked"}) {
    r = platform::httpsGet(url(target), seconds(5), 65536);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().body.size(), 65536u) << target << " is cut at the limit";
  }

  r = platform::httpsGet(url("/gone"), seconds(5), 65536);
  ASSERT_TRUE(r.ok()) << "a status is an answer, not a failure: " << r.error();
  EXPECT_EQ(r.value().status, 410);

  r = platform::httpsGet("https://localhost:" + std::to_string(server_->port()) + "/plain",
                         seconds(5), 100);
  ASSERT_TRUE(r.ok()) << "by host name: " << r.error();
  EXPECT_EQ(r.value().body, "hello");
}

TEST_F(Https, RedirectsStayOnHttps) {
  server_->setRoutes(
      {{"/a", {{"status", 302}, {"headers", {{"Location", "/b?x=1"}}}}},
       {"/b?x=1", {{"status", 301}, {"headers", {{"Location", url("/c")}}}}},
       {"/c", {{"body", "end"}}},
       {"/down", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1/c"}}}}},
       {"/loop", {{"status", 307}, {"headers", {{"Location", "/loop"}}}}}});
  auto r = platform::httpsGet(url("/a"), seconds(5), 100);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().body, "end");

  r = platform::httpsGet(url("/down"), seconds(5), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("only https"), std::string::npos) << r.error();

  r = platform::httpsGet(url("/loop"), seconds(5), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
}

TEST_F(Https, RefusesWhatItCannotTrust) {
  server_->setRoutes({{"/plain", {{"body", "hello"}}}});
  size_t before = server_->requests().size();
  {
    test::TrustScope other(server_->otherCaPem());
    auto r = platform::httpsGet(url("/plain"), seconds(5), 100);
    ASSERT_FALSE(r.ok()) << "a certificate from a CA that is not trusted";
  }
  for (const std::string& bad : {"http" + url("/plain").substr(5), url("/pl ain"),
                                 url("/plain\r\nX: y"), std::string("ftp://x/")}) {
    auto r = platform::httpsGet(bad, seconds(5), 100);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(server_->requests().size(), before) << "nothing refused reached the server";
}

TEST_F(Https, StalledServerIsCutAtTheLimit) {
  server_->setRoutes({{"/stall", {{"stall", true}}}});
  auto r = platform::httpsGet(url("/stall"), milliseconds(800), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("time-out"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace qvx
