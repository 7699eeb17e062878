// The installer's texts: state names, the audit outcome, the ban list of --status.
#include <gtest/gtest.h>

#include "install/install_text.h"
#include "settings/service_names.h"
#include "support/fixtures.h"

namespace qvx {
namespace {

TEST(InstallText, StateNames) {
  std::pair<uint32_t, const char*> cases[] = {{1, "已停止"}, {2, "启动中"}, {3, "停止中"},
                                              {4, "运行中"}, {7, "已暂停"}, {5, "状态5"},
                                              {0, "状态0"}};
  for (auto [state, text] : cases) EXPECT_EQ(stateStr(state), text) << state;
}

TEST(InstallText, Description) {
  EXPECT_EQ(serviceDescription(23456),
            "Velmora 带宽+安全 Agent —— 监听 23456, 返回带宽/防火墙/封禁控制(HMAC 鉴权)");
}

TEST(InstallText, AuditpolOutcome) {
  // What "auditpol /set" printed on an English server, from the fixture.
  std::string real = test::fixture("auditpol_set_success_en_and_get.txt");
  std::string printed = real.substr(real.find('\n') + 1);
  printed = printed.substr(0, printed.find('\n'));
  ASSERT_EQ(printed, "The command was successfully executed.");
  std::pair<std::string, bool> cases[] = {
      {printed, true},
      {"命令已成功执行。", true},
      {"", false},
      {"发生错误 0x00000005:\r\n拒绝访问。", false},
      // English errors are failures too, not only the Chinese word.
      {"Error 0x00000057 occurred:\r\nThe parameter is incorrect.", false},
      {"ERROR 0x00000005 occurred: Access is denied.", false},
  };
  for (const auto& [output, ok] : cases) EXPECT_EQ(auditpolReportsSuccess(output), ok) << output;
}

TEST(InstallText, BanRows) {
  EXPECT_EQ(banRowsText(Json()), "[]");
  EXPECT_EQ(banRowsText(Json::array()), "[]");
  Json rows = Json::array({Json{{"name", "RdpBlock-1.2.3.4"}, {"ip", "1.2.3.4"}},
                           Json{{"ip", "2001:db8::1"}, {"name", "RdpBlock-2001:db8::1"}}});
  EXPECT_EQ(
      banRowsText(rows),
      "[map[ip:1.2.3.4 name:RdpBlock-1.2.3.4] map[ip:2001:db8::1 name:RdpBlock-2001:db8::1]]");
}

}  // namespace
}  // namespace qvx
