/*
 * Turns the command line into one operation: runEntry matches the first argument against help and
 * the switch table, runs the handler found, and starts the console when nothing matches. Handlers
 * receive the whole argument vector, so their own arguments begin at index 2. Those that change
 * settings load the configuration, alter it in memory and save it, and print the new state only
 * after the save succeeded. Others pass a command to the local agent through localCtl. Outcomes
 * are told in the printed text, since runEntry returns 0 on each path.
 */
#include "app/cli.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <map>

#include "app/console.h"
#include "app/service_runtime.h"
#include "app/usage.h"
#include "autoban/ban_log.h"
#include "autoban/loop.h"
#include "control/client.h"
#include "exec/native.h"
#include "install/clip.h"
#include "install/service_install.h"
#include "platform/admin.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings/admin.h"
#include "settings/config.h"
#include "settings/self_path.h"
#include "settings/version.h"
#include "update/self_replace.h"
#include "util/format.h"
#include "util/json.h"
#include "util/print.h"
#include "util/text.h"

namespace qvx {

using Args = std::vector<std::string>;

long long argPort(const Args& args) {
  long long p;
  // p is read only after the parse succeeded. "8443" gives 8443, while "0", "70000" and "abc" fall
  // through to the configured port, so a bad argument is not reported.
  if (args.size() > 2 && parseInt64(args[2], p) && p >= 1 && p <= 65535) return p;
  return loadConfig().port;
}

std::string argStr(const Args& args, size_t index, const std::string& fallback) {
  if (index >= args.size()) return fallback;
  auto s = trimSpace(args[index]);
  return s.empty() ? fallback : std::string(s);
}

namespace {

std::string boolText(bool b) {
  return b ? "true" : "false";
}

void switchDiag(const Args&) {
  println("=== Quorvex 自检 ===");
  println("内部版本 : " + std::string(agentVersion));
  println("运行时   : " + platform::runtimeDescription());
  println("OS       : " + runNative("cmd", {"/c", "ver"}));
  println("isElevated 标志 : " + boolText(platform::tokenElevated().value_or(false)));
  println("在管理员组      : " + boolText(platform::tokenInAdministrators().value_or(false)));
  println("结论 isAdmin   : " + boolText(isAdmin()));
  std::string whyNot;
  // The condition runs before either text is built, so whyNot already holds what the call wrote
  // when the second text uses it.
  println(eventBansAvailable(whyNot)
              ? "事件订阅 : 可用 (失败登录一写入就计数, 到阈值立即封禁)"
              : "事件订阅 : 不可用 (" + whyNot + "), 自动封禁每 30 秒检查一次");
}

void switchToken(const Args&) {
  Config cfg = loadConfig();
  writeTokenFile(cfg.token);
  println("token: " + cfg.token);
  std::string path = platform::pathToUtf8(tokenFile());
  // Only the message depends on the clipboard; the token is printed and the file written
  // beforehand, so a session without a clipboard still gets it.
  if (copyClip(cfg.token))
    println("✅ 已复制到剪贴板; 也写在: " + path);
  else
    println("已写到: " + path);
}

// Saves the settings; false, after saying why, when they could not be saved.
bool saved(const Config& cfg) {
  Status s = saveConfig(cfg);
  if (!s) println("❌ " + s.error());
  return s.ok();
}

void switchSetToken(const Args& args) {
  Config cfg = loadConfig();
  // A blank argument counts as missing, so --settoken "  " also takes the random token.
  cfg.token = argStr(args, 2, randHex(16));
  // saved has already printed the reason, so returning here just keeps the success line from
  // following an error.
  if (!saved(cfg)) return;
  println("已更新 token: " + cfg.token + "  (重启服务后生效)");
}

void switchAllowIp(const Args& args) {
  Config cfg = loadConfig();
  if (args.size() > 2) {
    // allowedIPs is optional, and pushing into an empty optional is undefined, so the list is
    // created first. New entries join those already saved: "--allowip a,b" adds two and removes
    // none.
    if (!cfg.allowedIPs) cfg.allowedIPs.emplace();
    for (auto& piece : splitAll(args[2], ',')) cfg.allowedIPs->push_back(piece);
  } else {
    // Resetting drops the whole list, which is how the switch without an argument lifts the
    // restriction.
    cfg.allowedIPs.reset();
  }
  if (!saved(cfg)) return;
  println(strf("来源白名单: %v (空=不限定; 重启服务后生效)",
               cfg.allowedIPs.value_or(std::vector<std::string>{})));
}

void switchAutoBan(const Args& args) {
  Config cfg = loadConfig();
  // A word other than exactly "on" or "off" leaves the enabled state as saved, and the numbers
  // after it are still applied.
  if (args.size() > 2 && args[2] == "on") cfg.autoBanEnabled = true;
  if (args.size() > 2 && args[2] == "off") cfg.autoBanEnabled = false;
  // The order here is the order of the arguments from index 3. "--autoban on 5 10 60" sets
  // threshold 5, window 10 and ban 60; a number that is absent or does not parse keeps its saved
  // value, so "on x 10" changes only the window.
  int64_t* fields[] = {&cfg.threshold, &cfg.windowMin, &cfg.banMinutes};
  for (size_t i = 0; i < 3; ++i) {
    long long n;
    if (args.size() > 3 + i && parseInt64(args[3 + i], n)) *fields[i] = n;
  }
  if (!saved(cfg)) return;
  println(strf("自动封禁: %v 阈值=%d 窗口=%d分 封禁=%d分", cfg.autoBanEnabled, cfg.threshold,
               cfg.windowMin, cfg.banMinutes));
}

void switchSelfUpdate(const Args& args) {
  // Returns before the configuration is loaded, so this build neither changes nor saves the
  // setting.
  if (legacyBuild == "1") {
    println("本版本(老机兼容版)已关闭在线更新, 此项不可用");
    return;
  }
  Config cfg = loadConfig();
  std::string v = args.size() > 2 ? toLowerAscii(trimSpace(args[2])) : "";
  long long n;
  // "on" means every 6 hours and "off" is stored as 0; a positive number is taken as hours. Other
  // input, including no argument, matches no branch, so the current setting is saved again and
  // shown.
  if (v == "on")
    cfg.selfUpdateHours = 6;
  else if (v == "off")
    cfg.selfUpdateHours = 0;
  else if (parseInt64(v, n) && n > 0)
    cfg.selfUpdateHours = n;
  if (!saved(cfg)) return;
  if (cfg.selfUpdateHours < 1)
    println("后台自更新: 关");
  else
    println(strf("后台自更新: 每 %d 小时查一次官网(重启服务生效)", cfg.selfUpdateHours));
}

void switchSelfTest(const Args&) {
  println("=== 本机自检: 逐条跑本地控制命令(不用 token) ===");
  for (const char* cmd : {"ping", "info", "fw.profiles", "fw.list", "ban.list", "autoban.get",
                          "rdp.port.get", "rdp.limit.get", "myip", "fwlog.get"}) {
    println("");
    println(std::string("── ") + cmd + " ──");
    // The steady clock keeps the timing right when the system time is adjusted during a command.
    auto start = std::chrono::steady_clock::now();
    // The loop goes on whatever the command printed, so one failing command does not hide the
    // results of those after it.
    localCtl(cmd, "{}");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    println(strf("   (耗时 %.2fs)", took.count()));
  }
  println("");
  println("每条都应打印 JSON; 哪条 ❌ 就是那条的问题");
}

// The last lines of the ban audit trail, 20 unless Arg 2 gives another positive count.
void switchBanLog(const Args& args) {
  long long n = 20;
  // "0", "-5" and "abc" all end in the usage text. Refusing n < 1 also matters for the cast to
  // size_t below, where a negative count would become a huge one.
  if (args.size() > 2 && (!parseInt64(trimSpace(args[2]), n) || n < 1)) {
    println("用法: Quorvex.exe --banlog [行数]  (行数为正整数, 默认 20)");
    return;
  }
  std::vector<std::string> lines = lastBanLogLines(static_cast<size_t>(n));
  if (lines.empty()) {
    println("封禁记录为空(" + platform::pathToUtf8(banLogPath()) + " 里还没有记录)");
    return;
  }
  for (const auto& line : lines) println(line);
}

// Lifts a ban through the running agent, which also forgets the source as an offender.
void switchUnban(const Args& args) {
  if (args.size() < 3 || trimSpace(args[2]).empty()) {
    println("用法: Quorvex.exe --unban <IP或网段>  (解封并清除它的累犯记录)");
    return;
  }
  // Building the arguments as Json escapes quotes and backslashes in the typed text, which pasting
  // it into a string would let break the request.
  localCtl("fw.unban", dumpCompact(Json{{"ip", std::string(trimSpace(args[2]))}}));
}

void switchInstall(const Args& args) {
  if (platform::getEnv("QVX_ELEVATED").value_or("") == "1") println("=== 已以管理员身份运行 ===");
  doInstall(args, argPort(args));
}

void switchSelfReplace(const Args& args) {
  if (args.size() < 3) {
    println(kSelfReplaceUsage);
    return;
  }
  runSelfReplace(args[2]);
}

// The table is built on the first call and shared afterwards. The handlers must have one
// signature, so lambdas wrap the functions that take no arguments or need a port worked out first.
const std::map<std::string, std::function<void(const Args&)>>& switchTable() {
  static const std::map<std::string, std::function<void(const Args&)>> table{
      {"--bw", [](const Args&) { bwProbe(); }},
      {"--ctl", [](const Args& a) { runCtl(a); }},
      {"--diag", switchDiag},
      {"--addfw", [](const Args& a) { doAddFw(a, argPort(a)); }},
      {"--token", switchToken},
      {"--fwlist", [](const Args&) { localCtl("fw.list", "{}"); }},
      {"--status", [](const Args&) { doStatus(); }},
      {"--install", switchInstall},
      {"--service",
       [](const Args& a) {
         (void)argPort(a);  // the configured port decides
         runService();
       }},
      {"--version", [](const Args&) { println(agentVersion); }},
      {"--allowip", switchAllowIp},
      {"--autoban", switchAutoBan},
      {"--banlist", [](const Args&) { localCtl("ban.list", "{}"); }},
      {"--banlog", switchBanLog},
      {"--unban", switchUnban},
      {"--selftest", switchSelfTest},
      {"--settoken", switchSetToken},
      {"--uninstall", doUninstall},
      {"--selfupdate", switchSelfUpdate},
      {"--self-replace", switchSelfReplace},
  };
  return table;
}

// When this process was opened by elevation its window would close at once: wait.
void endOfRunPause() {
  // Without the variable the run returns at once, so scripts calling a switch are not held waiting
  // for a key.
  if (platform::getEnv("QVX_ELEVATED").value_or("") != "1") return;
  println("");
  println("──────────────");
  println("按【回车】关闭本窗口...");
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int runEntry(const Args& args) {
  if (!args.empty()) rememberStartedAs(args[0]);
  // Help in the forms operators try first; it must not start the agent.
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h" || args[1] == "/?")) {
    printUsage();
    endOfRunPause();
    return 0;
  }
  // A first argument without "--" and a switch absent from the table both fall through to
  // runConsole, just like no argument at all. That is why help is matched earlier.
  if (args.size() >= 2 && args[1].size() >= 2 && args[1].rfind("--", 0) == 0) {
    const auto& table = switchTable();
    auto it = table.find(args[1]);
    if (it != table.end()) {
      it->second(args);
      endOfRunPause();
      return 0;
    }
  }
  runConsole();
  endOfRunPause();
  return 0;
}

}  // namespace qvx
