// Real interface counters: traffic sent through a veth pair into a network namespace made
// by the test shows up in the agent's bandwidth document.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "e2e/agent.h"
#include "platform/tcp_exchange.h"
#include "support/temp_dir.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx {
namespace {

// Shell commands build a network link whose far end sits in its own namespace, a UDP burst crosses
// it, and the agent is asked for its document before and after. The two readings belong together:
// the first gives the agent its starting point, the second reports the rate since then. Without
// root or working ip tools the test is skipped, not failed.
bool sh(const std::string& cmd) {
  auto r = platform::runProcess({"sh", {"-c", cmd}, {}, std::chrono::seconds(20)});
  return r.outcome == platform::ProcessOutcome::Exited && r.exitCode == 0;
}

class VethPair {
 public:
  // The first failing command stops the chain and leaves ok_ false. The namespace has to exist
  // before the link, because the peer is created directly inside it. The longest interface name,
  // such as qvxa99999, has 9 characters and fits Linux's limit of 15.
  VethPair() {
    unsigned id = std::random_device{}() % 100000;
    ns_ = "qvxbw" + std::to_string(id);
    host_ = "qvxa" + std::to_string(id);
    peer_ = "qvxb" + std::to_string(id);
    ok_ = sh("ip netns add " + ns_) &&
          sh("ip link add " + host_ + " type veth peer name " + peer_ + " netns " + ns_) &&
          sh("ip addr add 10.213.77.1/30 dev " + host_) && sh("ip link set " + host_ + " up") &&
          sh("ip -n " + ns_ + " addr add 10.213.77.2/30 dev " + peer_) &&
          sh("ip -n " + ns_ + " link set " + peer_ + " up");
  }
  // Runs after a partly failed setup too, so errors are hidden and ignored. Deleting the host end
  // removes its peer with it.
  ~VethPair() {
    sh("ip link del " + host_ + " 2>/dev/null");
    sh("ip netns del " + ns_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& hostSide() const { return host_; }

 private:
  std::string ns_, host_, peer_;
  bool ok_ = false;
};

// Sends bytes as UDP datagrams to the namespace side of the pair.
void sendTraffic(size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.213.77.2", &to.sin_addr);
  std::string chunk(1200, 'x');
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    ::sendto(fd, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

const Json* findIface(const Json& doc, const std::string& name) {
  for (const auto& row : doc["interfaces"])
    if (row["iface"] == name) return &row;
  return nullptr;
}

TEST(RealInterfaces, TrafficThroughAVethPairShowsInTheDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  VethPair veth;
  if (!veth.ok()) GTEST_SKIP() << "ip netns / veth not available here";

  test::DataDirScope scope;
  int port = test::freePort();
  // allowLegacyBW lets the bare line feed sent by ask() count as a bandwidth request without a
  // password.
  scope.writeConfig(strf(R"({"port":%d,"token":"t","allowLegacyBW":true})", port));
  test::AgentProcess agent;
  ASSERT_TRUE(agent.waitForOutput("命令: list="));
  auto ask = [&] {
    auto r = tcpExchange(strf("127.0.0.1:%d", port), "\n", std::chrono::seconds(5),
                         std::chrono::seconds(10));
    EXPECT_TRUE(r.ok());
    return parseJson(r.ok() ? r.value() : "").value_or(Json::object());
  };
  Json first = ask();
  const Json* row = findIface(first, veth.hostSide());
  ASSERT_NE(row, nullptr) << first.dump();
  EXPECT_EQ((*row)["outMbps"], 0) << "the first reading reports 0";

  // 2500 datagrams of 1200 bytes are 24 Mbit, so even spread over 10 seconds they make 2.4 Mbps,
  // above the 1.0 checked below.
  sendTraffic(3'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Json second = ask();
  // row pointed into first; it has to be looked up again in the new document.
  row = findIface(second, veth.hostSide());
  ASSERT_NE(row, nullptr);
  // About 3 MB in well under 10 s: several Mbps out of the host side.
  EXPECT_GT((*row)["outMbps"].get<double>(), 1.0) << second.dump();
  EXPECT_EQ(findIface(second, "lo"), nullptr) << "loopback is left out";
  agent.writeInput("exit\n");
}

}  // namespace
}  // namespace qvx
