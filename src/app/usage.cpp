/*
 * Prints a fixed help text followed by the paths worked out for this machine. The text is kept
 * apart from switchTable in cli.cpp, so a switch added, renamed or given another default there has
 * to be changed here too.
 */
#include "app/usage.h"

#include "platform/files.h"
#include "settings/config.h"
#include "util/print.h"

namespace qvx {

void printUsage() {
  static constexpr const char* kLines[] = {
      "用法: Quorvex.exe [开关] [参数]",
      "  (无开关)                    在前台运行整个代理(控制台)",
      "  --version                   显示版本",
      "  --token                     显示 token, 写到 token.txt 并复制到剪贴板",
      "  --settoken [token]          设置 token (不给则随机生成)",
      "  --allowip [a,b,...]         追加控制来源白名单; 不给参数则清空",
      "  --autoban [on|off] [阈值] [窗口分钟] [封禁分钟]  自动封禁设置",
      "  --selfupdate [on|off|小时]  后台自更新",
      "  --bw                        显示本机代理返回的带宽",
      "  --ctl <host:port> <token> <cmd> [argsJson]  发一条签名请求并显示回复",
      "  --fwlist                    本机代理的防火墙规则",
      "  --banlist                   本机代理的封禁列表",
      "  --banlog [行数]             封禁记录 bans.log 的最后几行(默认 20 行)",
      "  --unban <IP或网段>          解封, 并清除它的累犯记录",
      "  --selftest                  逐条跑本地只读命令并计时",
      "  --diag                      版本、运行时、系统和管理员检查",
      "  --install [端口]            安装并启动服务",
      "  --uninstall                 卸载服务",
      "  --status                    服务状态",
      "  --addfw [端口]              放行代理端口的防火墙规则",
      "  --service [端口]            服务管理器启动服务时用",
      "  --self-replace <目标exe路径>  自更新时替换程序用",
      "  --help, -h, /?              显示本说明",
  };
  for (const char* line : kLines) println(line);
  // The directory is only named in the output. Neither config.json nor token.txt is opened, so
  // help works before either exists; their names are literals here and must follow any renaming.
  const auto dir = dataDirPath();
  println("数据目录: " + platform::pathToUtf8(dir));
  println("token: 在 " + platform::pathToUtf8(dir / "config.json") +
          " 的 \"token\" 里; --token 另写一份到 " + platform::pathToUtf8(dir / "token.txt"));
}

}  // namespace qvx
