// The Windows build's native runner, netsh parsing and the firewall log's path end to
// end: winsim's netsh.exe stands in system32 (installed by the test set-up), Chinese
// output arrives in the console code page 936 when the prefix runs with a Chinese locale.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "exec/native.h"
#include "platform/env.h"
#include "platform/files.h"
#include "reports/fwlog.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

TEST(ChineseConsole, DecodeOemOfACodePage936Listing) {
  if (GetOEMCP() != 936) GTEST_SKIP() << "runs with the Chinese console code page";
  // "规则名称: Chrome CDP 9222 / 已启用: 是 / 方向: 入 / 本地 IP: 任何 / 本地端口: 9222 /
  // 操作: 允许 / 确定。" as a Chinese console prints it.
  const std::string gbk =
      "\xb9\xe6\xd4\xf2\xc3\xfb\xb3\xc6: Chrome CDP 9222\r\n"
      "----------------------------------------------------------------------\r\n"
      "\xd2\xd1\xc6\xf4\xd3\xc3: \xca\xc7\r\n\xb7\xbd\xcf\xf2: \xc8\xeb\r\n"
      "\xb1\xbe\xb5\xd8 IP: \xc8\xce\xba\xce\r\n\xb1\xbe\xb5\xd8\xb6\xcb\xbf\xda: 9222\r\n"
      "\xb2\xd9\xd7\xf7: \xd4\xca\xd0\xed\r\n\xc8\xb7\xb6\xa8\xa1\xa3\r\n";
  std::string text = decodeOEM(gbk);
  EXPECT_EQ(text.substr(0, text.find('\r')), "规则名称: Chrome CDP 9222");
  auto rules = netshParseRules(text);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0], (RuleRecord{{"name", "Chrome CDP 9222"},
                                  {"enabled", "是"},
                                  {"dir", "入"},
                                  {"localip", "任何"},
                                  {"localport", "9222"},
                                  {"action", "允许"}}));
}

class SystemTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::getEnv("QVX_WINSIM_INSTALLED").value_or("") != "1")
      GTEST_SKIP() << "runs once winsim's netsh.exe is installed in system32";
    platform::setEnv("WINSIM_STATE", platform::pathToUtf8(state_.path()));
  }
  test::TempDir state_;
};

TEST_F(SystemTools, NetshFromTheSystemDirectoryAddsAndLists) {
  std::string added =
      runNative("netsh", {"advfirewall", "firewall", "add", "rule", "name=Tavimor-Port-4242-TCP",
                          "dir=in", "action=allow", "protocol=TCP", "localport=4242"});
  EXPECT_TRUE(netshAddOK(added)) << added;
  auto listed = netshShowRules();
  ASSERT_TRUE(listed) << listed.error();
  const auto& rules = listed.value();
  const RuleRecord* found = nullptr;
  for (const auto& r : rules)
    if (r.count("name") && r.at("name") == "Tavimor-Port-4242-TCP") found = &r;
  ASSERT_NE(found, nullptr) << rules.size() << " rules listed";
  EXPECT_EQ(found->at("localport"), "4242");
  EXPECT_TRUE(netIsIn(found->at("dir")));
  EXPECT_TRUE(netIsAllow(found->at("action")));
  EXPECT_TRUE(yesNo(found->at("enabled")));
  // In Chinese the labels and values arrive through code page 936.
  if (platform::getEnv("WINSIM_LANG").value_or("") == "zh-CN") {
    EXPECT_EQ(found->at("dir"), "入");
  }
  std::string gone =
      runNative("netsh", {"advfirewall", "firewall", "show", "rule", "name=no-such-rule"});
  EXPECT_TRUE(netshNoMatch(gone)) << gone;
}

TEST_F(SystemTools, FirewallLogPathFromTheFileNameSetting) {
  // netsh prints %systemroot%\...: expanded by Windows' rules.
  EXPECT_EQ(fwLogPath(), platform::getEnv("SystemRoot").value_or("?") +
                             "\\system32\\LogFiles\\Firewall\\pfirewall.log");
  // A log on a drive of its own keeps its drive letter.
  std::string own = platform::pathToUtf8(state_.path() / L"logs" / L"fw.log");
  ASSERT_EQ(own[1], ':');
  runNative("netsh", {"advfirewall", "set", "allprofiles", "logging", "filename", own});
  EXPECT_EQ(fwLogPath(), own);
}

}  // namespace
}  // namespace qvx
