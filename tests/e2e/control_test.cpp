// The agent process driven over loopback TCP: replies byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "control/request.h"
#include "control/server.h"
#include "e2e/agent.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/format.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class AgentOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    writeConfig("");
    agent_ = std::make_unique<test::AgentProcess>();
    ASSERT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
  }
  void TearDown() override {
    agent_->writeInput("exit\n");
    EXPECT_EQ(agent_->waitExit(), 0) << agent_->output();
  }

  // Rewrites config.json with the test's token and port plus extra members.
  void writeConfig(const std::string& extra) {
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s"%s})", port_, token_, extra));
  }

  std::string exchange(const std::string& payload, milliseconds deadline = seconds(10)) {
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), payload, seconds(5), deadline);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : "";
  }

  std::string signedLine(const std::string& cmd, const std::string& args = "{}", int64_t skew = 0,
                         std::string nonce = "") {
    if (nonce.empty()) nonce = randHex(16);
    return encodeRequestLine(token_, cmd, systemClock().unixSeconds() - skew, nonce, args);
  }

  // A connection to the agent that has sent `sent` and then waits; -1 when it failed.
  int openConnection(const std::string& sent = "") const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (!sent.empty() &&
         ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != ssize_t(sent.size()))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static std::string readToClose(int fd) {
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    return reply;
  }

  std::string pong() const {
    return R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})";
  }

  test::DataDirScope scope_;
  std::string token_ = "e2e-token";
  int port_ = 0;
  std::unique_ptr<test::AgentProcess> agent_;
};

TEST_F(AgentOverTcp, PingInfoMyipAndUnknownCommands) {
  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"), pong());
  // The test build carries no update key, so it says it cannot update.
  EXPECT_EQ(exchange(signedLine("info")),
            strf(R"({"ok":true,"data":{"app":"quorvex","autoBan":false,"canUpdate":false,)"
                 R"("os":"windows","port":%d,"version":"131"}})",
                 port_));
  EXPECT_EQ(exchange(signedLine("myip")), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  EXPECT_EQ(exchange(signedLine("Info")), R"({"ok":false,"error":"未知命令: Info"})");
  EXPECT_EQ(exchange(signedLine(" info")), R"({"ok":false,"error":"未知命令:  info"})");
  EXPECT_EQ(exchange(signedLine("no.such")), R"({"ok":false,"error":"未知命令: no.such"})");
  // The settings are read per request: a changed setting shows at once.
  writeConfig(R"(,"autoBanEnabled":true)");
  EXPECT_NE(exchange(signedLine("info")).find("\"autoBan\":true"), std::string::npos);
}

TEST_F(AgentOverTcp, SignatureVariantsThatAreAccepted) {
  const std::string myip = R"({"ok":true,"data":{"ip":"127.0.0.1"}})";
  // Upper-case hex.
  std::string line = signedLine("myip");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("\"hmac\":\"([0-9a-f]{64})\"")));
  std::string upper = m[1];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(exchange(std::regex_replace(line, std::regex("[0-9a-f]{64}"), upper)), myip);

  // Arguments sent with blanks and tabs are signed in compacted form.
  int64_t ts = systemClock().unixSeconds();
  std::string args = "{ \"a\" :\t1 , \"b\" : [ 2, 3 ] }";
  std::string sig = signRequest(token_, ts, "spaced", "myip", "{\"a\":1,\"b\":[2,3]}");
  EXPECT_EQ(exchange(strf(R"({"cmd":"myip","ts":%d,"nonce":"spaced","args":%s,"hmac":"%s"})"
                          "\n",
                          ts, args, sig)),
            myip);

  // Without args the signature covers "{}".
  sig = signRequest(token_, ts, "noargs", "myip", "{}");
  EXPECT_EQ(exchange(strf(R"({"cmd":"myip","ts":%d,"nonce":"noargs","hmac":"%s"})", ts, sig)),
            myip);
  // Keys in another letter case; the line needs no line feed when the client half-closes.
  sig = signRequest(token_, ts, "keys", "myip", "{}");
  EXPECT_EQ(exchange(strf(R"({"CMD":"myip","TS":%d,"Nonce":"keys","HMAC":"%s"})", ts, sig)), myip);
}

TEST_F(AgentOverTcp, RejectionsWithExactReplies) {
  const std::string malformed = R"({"ok":false,"error":"请求格式错误"})";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"not json", "{\"cmd\":\n", malformed},
      {"NUL after a whole request", std::string("{\"cmd\":\"ping\"}") + '\0' + "anything\n",
       malformed},
      {"ts as string",
       R"({"cmd":"info","ts":"1","nonce":"x","hmac":"y"})"
       "\n",
       malformed},
      {"ts with fraction",
       R"({"cmd":"info","ts":1.5,"nonce":"x"})"
       "\n",
       malformed},
      {"cmd as number",
       R"({"cmd":1})"
       "\n",
       malformed},
      {"nonce as array",
       R"({"cmd":"info","nonce":[]})"
       "\n",
       malformed},
      {"lower-case magic", "qvx1 abc\n", malformed},
      {"stale", signedLine("info", "{}", 600), R"({"ok":false,"error":"时间戳超窗"})"},
      {"from the future", signedLine("info", "{}", -600), R"({"ok":false,"error":"时间戳超窗"})"},
      {"empty nonce",
       strf(R"({"cmd":"info","ts":%d,"nonce":"","hmac":"00"})"
            "\n",
            systemClock().unixSeconds()),
       R"({"ok":false,"error":"nonce 无效/重复"})"},
      {"wrong token",
       encodeRequestLine("other", "info", systemClock().unixSeconds(), randHex(16), "{}"),
       R"j({"ok":false,"error":"鉴权失败(token 或签名不对)"})j"},
      {"args changed after signing",
       std::regex_replace(signedLine("myip", R"({"a":1})"), std::regex(R"("a":1)"), R"("a":2)"),
       R"j({"ok":false,"error":"鉴权失败(token 或签名不对)"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.line), c.reply) << c.name;
}

TEST_F(AgentOverTcp, ReplayIsRefused) {
  std::string line = signedLine("myip");
  EXPECT_EQ(exchange(line), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  EXPECT_EQ(exchange(line), R"({"ok":false,"error":"nonce 无效/重复"})");
}

// The verdict at the window's edge is only certain when the agent's clock cannot have
// ticked between composing the request and receiving the reply.
TEST_F(AgentOverTcp, TimeWindowEdges) {
  struct Case {
    int64_t skew;
    bool accepted;
  } cases[] = {{120, true}, {-120, true}, {121, false}, {-121, false}};
  for (auto c : cases) {
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 20) << "the clock kept ticking mid-request";
      int64_t before = systemClock().unixSeconds();
      std::string reply = exchange(signedLine("myip", "{}", c.skew));
      if (systemClock().unixSeconds() != before) continue;
      EXPECT_EQ(reply, c.accepted ? R"({"ok":true,"data":{"ip":"127.0.0.1"}})"
                                  : R"({"ok":false,"error":"时间戳超窗"})")
          << c.skew;
      break;
    }
  }
}

TEST_F(AgentOverTcp, AllowListWithPaddedEntries) {
  writeConfig(R"(,"allowedIPs":[" 127.0.0.1 "])");
  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"), pong());
  EXPECT_EQ(exchange(signedLine("myip")), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  writeConfig(R"(,"allowedIPs":["10.9.9.9","127.0.0.10"])");
  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"), R"({"ok":false,"error":"来源 IP 不在白名单"})");
  EXPECT_EQ(exchange(signedLine("info")), R"({"ok":false,"error":"来源 IP 不在白名单"})");
}

TEST_F(AgentOverTcp, FailureLimitRefusesEvenPing) {
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(
        exchange(encodeRequestLine("bad", "info", systemClock().unixSeconds(), randHex(16), "{}")),
        R"j({"ok":false,"error":"鉴权失败(token 或签名不对)"})j");
  EXPECT_EQ(exchange(signedLine("info")), R"({"ok":false,"error":"失败过多, 稍后再试"})");
  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"), R"({"ok":false,"error":"失败过多, 稍后再试"})");
}

TEST_F(AgentOverTcp, LegacyBandwidthRequest) {
  std::string pass = bwPass(loadConfig());
  std::string upper = pass;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::regex document(
      R"(\{"interfaces":\[(\{"iface":"[^"]*","inMbps":[0-9.e-]+,"outMbps":[0-9.e-]+\},?)*\],)"
      R"("time":"\d\d:\d\d:\d\d"\})");
  EXPECT_TRUE(std::regex_match(exchange("QVX1 " + pass + "\n"), document));
  EXPECT_TRUE(std::regex_match(exchange("QVX1 " + upper + "\r\n"), document));
  for (const std::string& wrong :
       std::vector<std::string>{"QVX1\n", "QVX1 nope\n", "QVX1 " + pass + " extra\n",
                                "QVX1" + pass + "\n", "QVX1x " + pass + "\n"})
    EXPECT_EQ(exchange(wrong), "") << wrong;
  // Silence: after the read deadline the empty line is a legacy request.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(""), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1400));
  writeConfig(R"(,"allowLegacyBW":true)");
  EXPECT_TRUE(std::regex_match(exchange(""), document));
  EXPECT_TRUE(std::regex_match(exchange("\n"), document));
}

TEST_F(AgentOverTcp, OverlongLineIsCutAt64KiB) {
  // 70,000 bytes without a line feed: the first 64 KiB are the line, not valid JSON.
  EXPECT_EQ(exchange("{\"cmd\":\"" + std::string(70000, 'a')),
            R"({"ok":false,"error":"请求格式错误"})");
  // A line just under the limit is read whole.
  std::string pad(60000, 'p');
  EXPECT_EQ(exchange(signedLine("myip", "{\"pad\":\"" + pad + "\"}")),
            R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
}

// A 60 KB reply reaches a reader with a small window, taking it in small pieces, whole
// and in order.
TEST_F(AgentOverTcp, LargeReplyReachesASlowReaderWhole) {
  std::string cmd(60000, 'x');
  std::string line = signedLine(cmd);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;  // a small receive window, set before connecting
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, size_t(n));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
  EXPECT_EQ(reply, R"({"ok":false,"error":"未知命令: )" + cmd + "\"}");
}

// Peers that connect and stay silent, or send half a line, wait for their own deadline;
// the requests of everyone else are answered meanwhile.
TEST_F(AgentOverTcp, SilentPeersHoldUpNoOneElse) {
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(openConnection());
  std::string line = signedLine("myip");
  int halfSent = openConnection(line.substr(0, line.size() / 2));
  ASSERT_GE(halfSent, 0);
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(signedLine("myip")), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  }
  std::string rest = line.substr(line.size() / 2);
  ASSERT_EQ(::send(halfSent, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  EXPECT_EQ(readToClose(halfSent), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  ::close(halfSent);
  for (int fd : silent) {
    EXPECT_EQ(readToClose(fd), "");  // closed at the read deadline, the line refused
    if (fd >= 0) ::close(fd);
  }
}

// With its descriptors used up by silent peers the agent cannot take more connections;
// once their deadline frees them it accepts again, and the waiting request is answered.
TEST_F(AgentOverTcp, AcceptingGoesOnAfterDescriptorsRunOut) {
  int open = 0;
  if (DIR* d = ::opendir(strf("/proc/%d/fd", agent_->pid()).c_str())) {
    while (::readdir(d)) ++open;
    ::closedir(d);
  }
  ASSERT_GT(open, 2);
  rlimit limit{rlim_t(open + 4), rlim_t(open + 4)};
  ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(openConnection());
  EXPECT_EQ(exchange(signedLine("myip")), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  EXPECT_EQ(exchange(signedLine("myip")), R"({"ok":true,"data":{"ip":"127.0.0.1"}})");
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

TEST_F(AgentOverTcp, ConsoleListPrintsTheDocument) {
  agent_->writeInput("  LIST \n");
  EXPECT_TRUE(agent_->waitForOutput("{\"interfaces\":[")) << agent_->output();
}

TEST_F(AgentOverTcp, ConsoleEndsOnALineLongerThan64KiB) {
  // A line of exactly 64 KiB is still a line; one byte more ends the console, which reads
  // no further (the rest of the line and the list command after it are never read).
  agent_->writeInput(std::string(64 * 1024, ' ') + "\n");
  agent_->writeInput(std::string(64 * 1024 + 1, 'x') + "\nlist\n");
  EXPECT_EQ(agent_->waitExit(), 0) << agent_->output();
  EXPECT_EQ(agent_->output().find("{\"interfaces\":["), std::string::npos);
}

}  // namespace
}  // namespace qvx
