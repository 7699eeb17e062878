#pragma once
// The Remote Desktop tests' agent: the agent process over loopback TCP with signed
// requests, winsim playing Windows in the test's language, and what a test reads back from
// winsim's state and the data directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/request.h"
#include "e2e/agent.h"
#include "platform/files.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"
#include "util/format.h"

namespace qvx::test {

using std::chrono::seconds;

inline const std::string kRdpKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
inline const std::string kAll6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
inline const std::string kBlockSet =
    "兜底拦截规则已建(非白名单来源一律拒绝, 系统自动重启用内置规则也拦得住)";

class RdpAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s"})", port_, token_));
    // Before the agent starts, which takes winsim's tools from the environment.
    win_ = std::make_unique<test::WinsimScope>(QVX_WINSIM_BIN, QVX_WINSIM_EXE, lang());
    agent_ = std::make_unique<test::AgentProcess>();
    ASSERT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
  }
  void TearDown() override {
    agent_->writeInput("exit\n");
    EXPECT_EQ(agent_->waitExit(seconds(40)), 0) << agent_->output();
  }

  virtual std::string lang() const { return "en"; }
  bool zh() const { return lang() == "zh-CN"; }
  std::string tr(const std::string& en, const std::string& zhText) const {
    return zh() ? zhText : en;
  }

  std::string call(const std::string& cmd, const std::string& args = "{}") {
    std::string line =
        encodeRequestLine(token_, cmd, systemClock().unixSeconds(), randHex(16), args);
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), line, seconds(5), seconds(90));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : "";
  }
  static std::string report(const std::string& text) {
    return R"({"ok":true,"data":{"report":)" + dumpCompact(Json(text)) + "}}";
  }
  static std::string error(const std::string& message) {
    return R"({"ok":false,"error":)" + dumpCompact(Json(message)) + "}";
  }

  // The built-in Remote Desktop rules as this language names them.
  std::string userTcp() const {
    return tr("Remote Desktop - User Mode (TCP-In)", "远程桌面 - 用户模式(TCP-In)");
  }
  std::string userUdp() const {
    return tr("Remote Desktop - User Mode (UDP-In)", "远程桌面 - 用户模式(UDP-In)");
  }
  std::string shadow() const {
    return tr("Remote Desktop - Shadow (TCP-In)", "远程桌面 - 影子(TCP-In)");
  }
  std::string echo() const {
    return tr("File and Printer Sharing (Echo Request - ICMPv4-In)",
              "文件和打印机共享(回显请求 - ICMPv4-In)");
  }
  std::string regOk() const {
    return tr("The operation completed successfully.", "操作成功完成。");
  }
  std::string netshDown() const {
    return tr(
        "An error occurred while attempting to contact the Windows Firewall service. Make sure "
        "that the service is running and try your request again.",
        "尝试与 Windows 防火墙服务联系时出错。请确保该服务正在运行，然后再次尝试请求。");
  }

  // A rule found by the name the test's language shows (winsim stores both).
  std::vector<Json> rules(const std::string& shown) {
    std::vector<Json> out;
    for (const auto& r : win_->rules())
      if (r.value("name", "") == shown || r.value("nameZh", "") == shown) out.push_back(r);
    return out;
  }
  Json only(const std::string& shown) {
    auto found = rules(shown);
    EXPECT_EQ(found.size(), 1u) << shown;
    return found.empty() ? Json::object() : found[0];
  }
  bool enabled(const std::string& shown) { return only(shown).value("enabled", false); }
  // Whether the three built-in Remote Desktop rules are all on (or all off).
  bool builtInAre(bool on) {
    return enabled(userTcp()) == on && enabled(userUdp()) == on && enabled(shadow()) == on;
  }

  Json services() { return parseJson(win_->run({"dump", "services"})).value(); }
  // Remote Desktop's port written behind the agent's back (the registry alone).
  void setRegistryPort(int port) {
    win_->run({"reg", "add",
               "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
               "/v", "PortNumber", "/t", "REG_DWORD", "/d", std::to_string(port), "/f"});
  }
  long long registryPort() {
    return parseJson(win_->run({"dump", "registry"})).value()[kRdpKey]["PortNumber"]["data"];
  }
  std::string record() {
    return platform::readFile(scope_.dataDir() / "rdp-limit.json").value_or("<missing>");
  }
  void forgetRecord() { std::filesystem::remove(scope_.dataDir() / "rdp-limit.json"); }
  void netsh(std::vector<std::string> args) {
    args.insert(args.begin(), {"netsh", "advfirewall", "firewall"});
    win_->run(args);
  }

  test::DataDirScope scope_;
  std::unique_ptr<test::WinsimScope> win_;
  std::string token_ = "rdp-token";
  int port_ = 0;
  std::unique_ptr<test::AgentProcess> agent_;
};

}  // namespace qvx::test
