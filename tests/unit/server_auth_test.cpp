// The checks of a control request and the legacy request, without the network.
#include <gtest/gtest.h>

#include "control/request.h"
#include "control/server.h"
#include "settings/config.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// Requests go straight to the server under a clock moved by hand, so time limits can be met to the
// second. The server is constructed before SetUp writes the token, and some tests rewrite the
// settings halfway, so the expected replies depend on the config being read at the time of a call.
// clock_ has to stay declared above server_, which is constructed from it.
class ServerChecks : public ::testing::Test {
 protected:
  void SetUp() override { scope_.writeConfig(R"({"token":"secret"})"); }

  // Signs with the given token and returns the reply for host_. A token other than the configured
  // one yields a signature mismatch, which is how the tests provoke a failure. ts is in seconds,
  // and a caller needs a fresh nonce unless the repeat is the point.
  std::string request(const std::string& cmd, int64_t ts, const std::string& nonce,
                      const std::string& token = "secret", const std::string& args = "{}") {
    std::string line = encodeRequestLine(token, cmd, ts, nonce, args);
    line.pop_back();  // the server sees the trimmed line
    return server_.control(host_, line);
  }

  test::DataDirScope scope_;
  // The clock counts milliseconds while request timestamps are in seconds, hence the factor of
  // 1000 here and in the calls to set.
  ManualClock clock_{kNow * 1000};
  Server server_{0, clock_};
  std::string host_ = "203.0.113.7";
};

TEST_F(ServerChecks, TimeWindowIsInclusiveAt120Seconds) {
  struct Case {
    int64_t skew;
    bool accepted;
  } cases[] = {{0, true}, {120, true}, {-120, true}, {121, false}, {-121, false}};
  int n = 0;
  for (auto c : cases) {
    // A positive skew is a request from the past: 120 sends kNow - 120. The new nonce per case
    // keeps the nonce check from being the reason for a refusal.
    std::string reply = request("myip", kNow - c.skew, "nonce" + std::to_string(n++));
    if (c.accepted)
      EXPECT_EQ(reply, R"({"ok":true,"data":{"ip":"203.0.113.7"}})") << c.skew;
    else
      EXPECT_EQ(reply, R"({"ok":false,"error":"时间戳超窗"})") << c.skew;
  }
  // With the smallest int64, now - ts does not fit in an int64, so a plain subtraction could not
  // be relied on to land outside the window. The line carries no signature either, and the reply
  // shows that the timestamp is judged first.
  EXPECT_EQ(server_.control(host_, R"({"cmd":"info","ts":-9223372036854775808,"nonce":"z"})"),
            R"({"ok":false,"error":"时间戳超窗"})");
}

TEST_F(ServerChecks, NonceIsSingleUseFor300Seconds) {
  EXPECT_EQ(request("myip", kNow, "n1"), R"({"ok":true,"data":{"ip":"203.0.113.7"}})");
  EXPECT_EQ(request("myip", kNow, "n1"), R"({"ok":false,"error":"nonce 无效/重复"})");
  EXPECT_EQ(request("myip", kNow, ""), R"({"ok":false,"error":"nonce 无效/重复"})");
  clock_.advanceSeconds(300);
  // The timestamp moves along with the clock; left at kNow it would be 300 s old and fail the 120
  // s window before the nonce mattered.
  EXPECT_EQ(request("myip", kNow + 300, "n1"), R"({"ok":false,"error":"nonce 无效/重复"})")
      << "expiry is kept while it is not earlier than now";
  clock_.advanceSeconds(1);
  EXPECT_EQ(request("myip", kNow + 301, "n1"), R"({"ok":true,"data":{"ip":"203.0.113.7"}})");
}

TEST_F(ServerChecks, FailureLimitBlocksEvenPingAndRecoversAfter300Seconds) {
  for (int i = 0; i < 10; ++i) {
    // Failures land at kNow, kNow + 10, up to kNow + 90, so they later leave the 300 s window one
    // by one. The clock stays at kNow + 90 after the loop.
    clock_.set((kNow + i * 10) * 1000);
    EXPECT_EQ(request("info", kNow + i * 10, "f" + std::to_string(i), "bad"),
              R"j({"ok":false,"error":"鉴权失败(token 或签名不对)"})j");
  }
  EXPECT_EQ(server_.failCount(host_), 10);
  const std::string refused = R"({"ok":false,"error":"失败过多, 稍后再试"})";
  // The token is right this time, yet ten failures refuse the host before its signature counts.
  EXPECT_EQ(request("info", kNow + 90, "good1"), refused);
  EXPECT_EQ(server_.control(host_, R"({"cmd":"ping"})"), refused);
  EXPECT_NE(server_.control("198.51.100.1", R"({"cmd":"ping"})"), refused) << "other hosts";
  // 300 s after the oldest failure only nine remain.
  clock_.set((kNow + 299) * 1000);
  // The two refused requests added nothing to the count. At 299 s the first failure still counts
  // and at exactly 300 s it is gone, whereas a nonce is still held at 300 s.
  EXPECT_EQ(server_.failCount(host_), 10);
  clock_.set((kNow + 300) * 1000);
  EXPECT_EQ(server_.failCount(host_), 9);
  EXPECT_EQ(request("myip", kNow + 300, "good2"), R"({"ok":true,"data":{"ip":"203.0.113.7"}})");
}

// A flood spread over many sources: the failure table drops its oldest sources, and a
// source still under the limit keeps its count.
TEST_F(ServerChecks, FailureTableStaysBoundedUnderASpreadOutFlood) {
  // Nine failures stay one below the limit of ten.
  for (int i = 0; i < 9; ++i) server_.addFail("198.51.100.1");
  for (int i = 0; i < 70'000; ++i) {
    // One millisecond per source spreads the flood over about 70 s, well inside the 300 s window.
    // Nothing expires by age, so a count of 0 for the first source can come only from the size
    // bound of 65,536.
    clock_.set(kNow * 1000 + 1000 + i);  // later than the first source's failures
    server_.addFail("2001:db8::" + std::to_string(i));
  }
  EXPECT_LE(server_.failTableSize(), size_t(1) << 16);
  EXPECT_EQ(server_.failCount("2001:db8::69999"), 1) << "the newest source is kept";
  EXPECT_EQ(server_.failCount("198.51.100.1"), 0) << "the oldest source went first";
}

// The nonce table never forgets a nonce inside its lifetime: full, it refuses new ones
// until entries age out.
TEST_F(ServerChecks, FullNonceTableRefusesUntilEntriesAgeOut) {
  const int bound = 1 << 18;
  // The clock stands still, so these 262,144 nonces share one expiry. ASSERT stops at the first
  // refusal instead of printing thousands of them.
  for (int i = 0; i < bound; ++i) ASSERT_FALSE(server_.usedNonce("n" + std::to_string(i))) << i;
  // usedNonce answers true both for a repeat and for a full table, so its caller refuses the
  // request either way.
  EXPECT_TRUE(server_.usedNonce("fresh")) << "full";
  EXPECT_TRUE(server_.usedNonce("n0")) << "still remembered";
  EXPECT_EQ(request("myip", kNow, "fresh2"), R"({"ok":false,"error":"nonce 无效/重复"})");
  clock_.advanceSeconds(301);
  EXPECT_FALSE(server_.usedNonce("fresh"));
  EXPECT_EQ(request("myip", kNow + 301, "fresh3"), R"({"ok":true,"data":{"ip":"203.0.113.7"}})");
}

// Unsigned requests leave no nonce behind: anyone could otherwise fill the table from many
// sources and have the manager's requests refused until the entries age out.
TEST_F(ServerChecks, OnlyASignedRequestTakesItsNonce) {
  const std::string refused = R"j({"ok":false,"error":"鉴权失败(token 或签名不对)"})j";
  for (int i = 0; i < 100; ++i) {
    // A different source per request keeps each one at a single failure, far from the limit that
    // would change the reply.
    host_ = "2001:db8::" + std::to_string(i);
    EXPECT_EQ(request("myip", kNow, "n" + std::to_string(i), "bad"), refused);
  }
  host_ = "203.0.113.7";
  // n7 was carried by a badly signed request in the loop and is still free here.
  EXPECT_EQ(request("myip", kNow, "n7"), R"({"ok":true,"data":{"ip":"203.0.113.7"}})");
  EXPECT_EQ(request("myip", kNow, "n7"), R"({"ok":false,"error":"nonce 无效/重复"})");
  EXPECT_EQ(request("myip", kNow, "n7", "bad"), R"({"ok":false,"error":"nonce 无效/重复"})")
      << "a used nonce is refused before the signature is looked at";
}

TEST_F(ServerChecks, StaleFailureRecordsOfVanishedHostsAreDropped) {
  for (int i = 0; i < 1000; ++i) {
    host_ = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    request("info", kNow, "s" + std::to_string(i), "bad");
  }
  EXPECT_EQ(server_.failTableSize(), 1000u);
  clock_.advanceSeconds(600);
  host_ = "192.0.2.1";
  request("info", kNow + 600, "last", "bad");
  EXPECT_EQ(server_.failCount("10.0.0.1"), 0);
  EXPECT_EQ(server_.failCount("192.0.2.1"), 1);
  // The thousand old hosts never fail again, yet their records are gone, so clearing them does not
  // depend on the same host coming back.
  EXPECT_EQ(server_.failTableSize(), 1u);
}

TEST_F(ServerChecks, OnlySignatureMismatchCountsAsFailure) {
  // 500 s is outside the 120 s window, so the wrong token is not reached. The same holds for the
  // empty nonce below.
  request("info", kNow - 500, "a", "bad");  // stale
  server_.control(host_, "{not json");      // malformed
  request("info", kNow, "", "bad");         // empty nonce
  EXPECT_EQ(server_.failCount(host_), 0);
}

TEST_F(ServerChecks, AllowListComparesTrimmedEntriesExactly) {
  scope_.writeConfig(R"({"token":"secret","allowedIPs":["  203.0.113.7 \t"," 10.0.0.1"]})");
  EXPECT_EQ(server_.control(host_, R"({"cmd":"ping"})"),
            R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");
  EXPECT_EQ(server_.control("203.0.113.70", R"({"cmd":"ping"})"),
            R"({"ok":false,"error":"来源 IP 不在白名单"})");
  // An empty list admits every source instead of blocking them all.
  scope_.writeConfig(R"({"token":"secret","allowedIPs":[]})");
  EXPECT_EQ(server_.control("203.0.113.70", R"({"cmd":"ping"})"),
            R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");
}

TEST_F(ServerChecks, PingNeedsNoSignatureButMalformedIsRefused) {
  const std::string pong = R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})";
  EXPECT_EQ(server_.control(host_, R"({"cmd":"ping","ts":1,"hmac":"zz"})"), pong);
  // A timestamp of the wrong type is refused even for ping, so the shape of the request is checked
  // before the command.
  EXPECT_EQ(server_.control(host_, R"({"cmd":"ping","ts":"1"})"),
            R"({"ok":false,"error":"请求格式错误"})");
  // Command names are case-sensitive: "Ping" misses the unsigned path and, having no timestamp,
  // fails the window.
  EXPECT_EQ(server_.control(host_, R"({"cmd":"Ping"})"), R"({"ok":false,"error":"时间戳超窗"})");
}

TEST_F(ServerChecks, LegacyPassword) {
  Config cfg = loadConfig();
  std::string pass = bwPass(cfg);
  ASSERT_EQ(pass.size(), 16u);
  std::string upper = pass;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string line;
    bool accepted;
  } cases[] = {
      {"QVX1 " + pass, true},
      {"QVX1 " + upper, true},
      {"QVX1\t " + pass, true},
      {"QVX1", false},
      {"QVX1 wrong", false},
      {"QVX1 " + pass + " x", false},
      {"QVX1x " + pass, false},
      {"QVX1 " + pass.substr(1), false},
      {"", false},  // allowLegacyBW is off
  };
  for (const auto& c : cases) EXPECT_EQ(server_.bwAllowed(c.line), c.accepted) << c.line;
  scope_.writeConfig(R"({"token":"secret","allowLegacyBW":true})");
  EXPECT_TRUE(server_.bwAllowed(""));
}

TEST_F(ServerChecks, AnswerLineClassifiesRequests) {
  Config cfg = loadConfig();
  auto bw = server_.answerLine(host_, "QVX1 " + bwPass(cfg));
  ASSERT_TRUE(bw);
  EXPECT_EQ(bw->writeDeadline, std::chrono::seconds(6));
  EXPECT_EQ(bw->bytes.rfind("{\"interfaces\":[", 0), 0u);
  // From a private source, so the rejection bans nothing (the ban is tested with children).
  EXPECT_FALSE(server_.answerLine("10.1.2.3", "QVX1 nope"));
  // The empty line gets no answer because allowLegacyBW is not set in this config.
  EXPECT_FALSE(server_.answerLine(host_, ""));
  // The legacy prefix is case-sensitive although the password is not. The lower-case line is
  // therefore taken as a control request, fails to parse as JSON and gets the longer write
  // deadline.
  auto lower = server_.answerLine(host_, "qvx1 " + bwPass(cfg));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->bytes, R"({"ok":false,"error":"请求格式错误"})");
  EXPECT_EQ(lower->writeDeadline, std::chrono::seconds(30));
}

// A bare "::1" comes back whole, so a colon alone does not mark a port. Brackets are removed and a
// zone such as %eth0 is kept.
TEST(HostOf, SplitsHostAndPort) {
  EXPECT_EQ(hostOf("1.2.3.4:5678"), "1.2.3.4");
  EXPECT_EQ(hostOf("[::1]:80"), "::1");
  EXPECT_EQ(hostOf("[fe80::1%eth0]:80"), "fe80::1%eth0");
  EXPECT_EQ(hostOf("::1"), "::1");
  EXPECT_EQ(hostOf("nohost"), "nohost");
}

}  // namespace
}  // namespace qvx
