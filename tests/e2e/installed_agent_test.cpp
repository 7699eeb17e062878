// The agent as the operator installs it and as it then replaces itself, with real builds
// of the agent (tests/update-builds) copied into a directory with a blank: --install,
// a second --install, --status, --addfw and --uninstall (with the Application log's event
// source they register and remove); and self-update through the installed service, from
// the download server (a local HTTPS server with a test CA) to the new build answering,
// with every refusal and failure leaving an agent answering.
// Natively the machine is winsim with the service-manager stand-in; with QVX_WINE_RUN
// given, the Windows builds under Wine's service manager, with winsim's netsh, reg,
// powershell and auditpol in the prefix's system32.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "e2e/agent.h"
#include "e2e/signed_call.h"
#include "e2e/update_builds.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp_exchange.h"
#include "support/https_server.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/update_log_lines.h"
#include "support/update_signer.h"
#include "support/winsim.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

Lines linesOf(const std::string& out) {
  Lines lines;
  for (auto& l : splitAll(out, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class InstalledAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* run = std::getenv("QVX_WINE_RUN")) wineRun_ = run;
    if (wine()) {
      // Wine gives services C:\users\Public as ProgramData; every switch here is run with
      // the same, so that the operator's switches and the service share one data directory.
      auto unix = wineCommand({"winepath", "-u", "C:\\users\\Public"});
      ASSERT_EQ(unix.exitCode, 0);
      dataDir_ = fs::path(std::string(trimSpace(unix.out))) / "Quorvex";
      auto programFiles = wineCommand({"winepath", "-u", "C:\\Program Files"});
      ASSERT_EQ(programFiles.exitCode, 0);
      installedExe_ =
          fs::path(std::string(trimSpace(programFiles.out))) / "Quorvex" / "Quorvex.exe";
      fs::remove_all(installedExe_.parent_path());
    } else {
      data_.emplace();
      dataDir_ = data_->dataDir();
      installedExe_ = data_->programDir() / "Quorvex.exe";
    }
    fs::create_directories(dataDir_);
    for (const char* f :
         {"config.json", "token.txt", "update.log", "update.log.old", "test-origins.json"})
      fs::remove(dataDir_ / f);
    fs::create_directories(exe_.parent_path());
    fs::copy_file(build("131"), exe_);
  }

  void TearDown() override {
    if (installed_) (void)run({"--uninstall"});
    if (wine())
      for (const char* f : {"config.json", "test-origins.json"}) fs::remove(dataDir_ / f);
  }

  bool wine() const { return !wineRun_.empty(); }
  fs::path build(const std::string& name) const { return test::updateBuild(name, wine()); }
  // A path as the agent names it.
  std::string agentPath(const fs::path& p) const {
    if (!wine()) return p.string();
    // The program directory by its drive letter, as Windows names it to the agent.
    if (p.parent_path() == installedExe_.parent_path())
      return "C:\\Program Files\\Quorvex\\" + p.filename().string();
    return test::windowsPath(p.string());
  }

  platform::ProcessResult wineCommand(std::vector<std::string> args) const {
    platform::ProcessSpec launch{wineRun_, std::move(args)};
    launch.timeout = seconds(120);
    launch.mergeStderr = false;
    return platform::runProcess(launch);
  }

  // Runs the installed executable with a switch, as the operator would. Under Wine through
  // a batch file, which keeps the quotes around the path with a blank.
  platform::ProcessResult run(const std::vector<std::string>& args) {
    if (!wine()) {
      platform::ProcessSpec launch{exe_.string(), args};
      launch.timeout = seconds(120);
      launch.mergeStderr = false;
      return platform::runProcess(launch);
    }
    std::string batch = "@set ProgramData=C:\\users\\Public\r\n@set WINSIM_STATE=" +
                        test::windowsPath(platform::getEnv("WINSIM_STATE").value_or("")) +
                        "\r\n@\"" + agentPath(exe_) + "\"";
    for (const auto& a : args) batch += " " + a;
    EXPECT_TRUE(platform::writeFileAtomic(tmp_ / "run.bat", batch + "\r\n", false));
    return wineCommand({"cmd", "/c", test::windowsPath((tmp_ / "run.bat").string())});
  }

  Lines install(int port) {
    auto r = run({"--install", std::to_string(port)});
    installed_ = true;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return linesOf(r.out);
  }

  Json config() const {
    auto doc = parseJson(platform::readFile(dataDir_ / "config.json").value_or(""));
    return doc ? *doc : Json();
  }
  std::string token() const { return config().value("token", ""); }

  // What ping answers with as version within a minute ("" when nothing answers), waiting
  // for the one expected.
  static std::string pingVersion(int port, const std::string& expected) {
    std::string last;
    for (int i = 0; i < 300 && last != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(200));
      auto r =
          tcpExchange(strf("127.0.0.1:%d", port), "{\"cmd\":\"ping\"}\n", seconds(2), seconds(5));
      auto doc = r.ok() ? parseJson(r.value()) : std::nullopt;
      last = doc ? (*doc)["data"].value("version", "") : "";
    }
    return last;
  }

  // What the agent's own switches say when an installed service does not answer.
  std::string serviceReport(const Lines& installOutput) {
    std::string report = "--install printed:\n";
    for (const auto& line : installOutput) report += line + "\n";
    return report + "--status prints:\n" + run({"--status"}).out;
  }

  static bool answers(int port) {
    return tcpExchange(strf("127.0.0.1:%d", port), "{\"cmd\":\"ping\"}\n", seconds(2), seconds(5))
        .ok();
  }

  std::vector<std::string> updateLog() const {
    return test::updateLogMessages(dataDir_ / "update.log");
  }
  // Waits (up to 3 minutes) until the update log holds line count times.
  bool waitForLog(const std::string& line, long count) const {
    for (int i = 0; i < 900; ++i) {
      std::string text = platform::readFile(dataDir_ / "update.log").value_or("");
      long seen = 0;
      for (size_t at = text.find("  " + line + "\r\n"); at != std::string::npos;
           at = text.find("  " + line + "\r\n", at + 1))
        ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  // Makes the agent trust the download server's CA: under Wine in the prefix, natively in
  // this process and its children for the life of the fixture.
  void trust(const test::HttpsTestServer& server) {
    if (wine()) {
      auto trusted =
          wineCommand({std::string(std::getenv("QVX_WIN_BUILD_DIR")) + "/tests/wine/win_tests.exe",
                       "--trust-ca", test::windowsPath(server.caDer().string())});
      ASSERT_EQ(trusted.exitCode, 0) << trusted.out << trusted.err;
    } else {
      trust_.emplace(server.caPem());
    }
  }

  // The Application log's source "Quorvex" as registered: its registry values, null when
  // there is none. Under Wine read from the prefix's registry by win_tests.exe (winsim's
  // reg stands in for Wine's here), natively from the stand-in's state.
  Json eventSource() const {
    if (wine()) {
      auto r =
          wineCommand({std::string(std::getenv("QVX_WIN_BUILD_DIR")) + "/tests/wine/win_tests.exe",
                       "--event-source-key"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      auto doc = parseJson(r.out);
      return doc ? *doc : Json("unreadable: " + r.out);
    }
    auto text = platform::readFile(fs::path(platform::getEnv("WINSIM_STATE").value_or("")) /
                                   "event-sources" / "Quorvex.json");
    if (!text) return nullptr;
    auto doc = parseJson(*text);
    return doc ? *doc : Json("unreadable: " + *text);
  }

  std::vector<Json> firewallRules(const std::string& name) const {
    return winsim_.rulesNamed(name);
  }

  std::string wineRun_;
  test::TempDir tmp_;
  test::WinsimScope winsim_{QVX_WINSIM_BIN, QVX_WINSIM_EXE};
  std::optional<test::DataDirScope> data_;
  fs::path dataDir_;
  fs::path exe_ = tmp_ / "with blank" / "Quorvex.exe";  // as the operator downloaded it
  fs::path installedExe_;                               // where --install puts it
  bool installed_ = false;
  std::optional<test::TrustScope> trust_;
};

TEST_F(InstalledAgent, InstallReinstallStatusAddfwUninstall) {
  const int port = test::freePort();
  Lines out = install(port);
  const std::string token = this->token();
  ASSERT_EQ(token.size(), 32u) << dumpCompact(config());
  const std::string tokenFile =
      wine() ? "C:\\users\\Public\\Quorvex\\token.txt" : (dataDir_ / "token.txt").string();
  auto expected = [&](int p, const Lines& auditLines) {
    Lines lines{strf("安装服务: %s --service %d", agentPath(installedExe_), p),
                strf("✅ 已放行防火墙入站 TCP %d(已回读确认)", p)};
    lines.insert(lines.end(), auditLines.begin(), auditLines.end());
    lines.insert(lines.end(), {"✅ 服务已启动", "──────────────────────────────",
                               strf("  监听端口 : %d", p), "  token    : " + token});
    // winsim's clip takes the token (under Wine from system32, where it stands in).
    lines.push_back("  ✅ token 已【复制到剪贴板】, 直接粘到 Tavimor 就行");
    lines.insert(lines.end(),
                 {"  (也写到了: " + tokenFile + ")", "──────────────────────────────",
                  "⚠ Windows 10 / Server 2016 及以上: "
                  "请把本目录加入杀毒软件白名单(否则防火墙/日志功能可能被拦)",
                  "查看状态: Quorvex.exe --status",
                  strf("自测控制: Quorvex.exe --ctl 127.0.0.1:%d %s fw.list", p, token)});
    return lines;
  };
  EXPECT_EQ(out, expected(port, {"已开启登录审核(登录日志/攻击来源需要)"}));
  EXPECT_EQ(platform::readFile(dataDir_ / "token.txt").value_or(""), token + "\r\n");
  EXPECT_TRUE(platform::readFile(installedExe_) == platform::readFile(exe_))
      << "the service runs its own copy in the program directory";
  EXPECT_EQ(pingVersion(port, "131"), "131") << "the service runs\n" << serviceReport(out);
  // The registration: the path with its blank quoted; natively also the names, the
  // description and the recovery actions as sc shows them (Wine's sc shows no
  // configuration and its manager keeps no recovery actions).
  const std::string commandLine = strf("\"%s\" --service %d", agentPath(installedExe_), port);
  if (wine()) {
    auto cmd = wineCommand({std::string(std::getenv("QVX_WIN_BUILD_DIR")) + "/tests/scm_tool.exe",
                            "cmdline", "Quorvex"});
    EXPECT_EQ(trimSpace(cmd.out), commandLine);
  } else {
    const std::string qc = winsim_.run({"sc", "qc", "Quorvex"});
    for (const std::string& want : {"BINARY_PATH_NAME   : " + commandLine,
                                    std::string("DISPLAY_NAME       : Quorvex (Velmora 带宽监控)")})
      EXPECT_NE(qc.find(want), std::string::npos) << want << "\n" << qc;
    EXPECT_NE(winsim_.run({"sc", "qdescription", "Quorvex"})
                  .find(strf("DESCRIPTION:  Velmora 带宽+安全 Agent —— 监听 %d, "
                             "返回带宽/防火墙/封禁控制(HMAC 鉴权)",
                             port)),
              std::string::npos);
    const std::string qfailure = winsim_.run({"sc", "qfailure", "Quorvex"});
    for (const char* want : {"RESET_PERIOD (in seconds)    : 86400",
                             "FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.",
                             "RESTART -- Delay = 10000 milliseconds."})
      EXPECT_NE(qfailure.find(want), std::string::npos) << want << "\n" << qfailure;
  }
  // The event source names the installed copy, whose message table the viewer reads.
  const Json registered{{"EventMessageFile", agentPath(installedExe_)}, {"TypesSupported", 7}};
  EXPECT_EQ(eventSource(), registered);
  auto rules = firewallRules("Quorvex");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("localport", ""), std::to_string(port));
  auto settings = parseJson(winsim_.run({"dump", "settings"}));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["audit"]["Logon"], (Json{{"failure", true}, {"success", true}}));

  // Installed again on another port over the running service: the token stays. auditpol
  // answers with an English error, which is a failure.
  winsim_.run({"misbehave", "fail", "auditpol"});
  int port2 = test::freePort();
  while (port2 == port) port2 = test::freePort();
  out = install(port2);
  EXPECT_EQ(token, this->token());
  EXPECT_EQ(out, expected(port2, {"⚠ 开登录审核失败(防火墙功能不受影响, 登录日志可能没数据): "
                                  "Error 0x00000005 occurred:",
                                  "Access is denied."}));
  EXPECT_FALSE(answers(port)) << "the old service is gone";
  EXPECT_EQ(pingVersion(port2, "131"), "131");
  EXPECT_EQ(eventSource(), registered);

  auto status = run({"--status"});
  EXPECT_EQ(linesOf(status.out),
            (Lines{"══ Quorvex 状态 ══", "服务: 运行中", strf("端口: %d   版本: 131", port2),
                   "自动封禁: false (阈值 5 / 窗口 10分 / 封 60分)", "来源白名单: 不限定(靠 token)",
                   "已封 IP: []"}));

  // The opening deleted behind the agent's back and made again.
  winsim_.run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=Quorvex"});
  ASSERT_TRUE(firewallRules("Quorvex").empty());
  auto addfw = run({"--addfw", std::to_string(port2)});
  EXPECT_EQ(linesOf(addfw.out), Lines{strf("✅ 已放行防火墙入站 TCP %d(已回读确认)", port2)});
  rules = firewallRules("Quorvex");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("localport", ""), std::to_string(port2));

  auto removed = run({"--uninstall"});
  installed_ = false;
  EXPECT_EQ(linesOf(removed.out), (Lines{"✅ 已卸载: 服务已删 / 防火墙放行规则已清。",
                                         "(注: 防爆破封的 RdpBlock-* 规则未动; 要清可手动删, "
                                         "或先解封)"}));
  EXPECT_TRUE(firewallRules("Quorvex").empty());
  EXPECT_EQ(eventSource(), nullptr) << "the event source is gone";
  EXPECT_FALSE(answers(port2)) << "the service is gone";
  EXPECT_FALSE(fs::exists(installedExe_.parent_path())) << "and so is its program directory";
  EXPECT_TRUE(fs::exists(exe_));
  status = run({"--status"});
  ASSERT_GE(linesOf(status.out).size(), 2u);
  EXPECT_EQ(linesOf(status.out)[1], "服务: 未安装");
}

// A data directory another user made before installation: install takes it and everything
// in it, and draws a new token, since that user could read or set the old one; a program
// folder another user made is emptied. A data directory that is a link is refused. (Natively: Wine
// keeps no owners to plant.)
TEST_F(InstalledAgent, InstallTakesADataDirectoryAnotherUserMade) {
  if (wine() || ::geteuid() != 0) GTEST_SKIP() << "needs another owner, set as root";
  constexpr uid_t kOtherUser = 65534;
  ASSERT_TRUE(platform::writeFileAtomic(dataDir_ / "config.json", R"({"token":"planted"})", false));
  for (const fs::path& p : {dataDir_, dataDir_ / "config.json"})
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  fs::permissions(dataDir_, fs::perms::all);
  // And a program folder with a library the service would load before the system's.
  const fs::path planted = installedExe_.parent_path() / "winhttp.dll";
  fs::create_directories(planted.parent_path());
  ASSERT_TRUE(platform::writeFileAtomic(planted, "MZ planted", false));
  for (const fs::path& p : {planted.parent_path(), planted})
    ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  const int port = test::freePort();
  Lines out = install(port);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "⚠ 数据目录里原有别的用户的文件或链接, 已收回给管理员, token 已换新");
  const std::string token = this->token();
  EXPECT_NE(token, "planted");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(std::find(out.begin(), out.end(), "  token    : " + token), out.end());
  for (const fs::path& p : {dataDir_, dataDir_ / "config.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  EXPECT_EQ(fs::status(dataDir_).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(platform::readFile(installedExe_) == platform::readFile(exe_));
  EXPECT_EQ(pingVersion(port, "131"), "131");
  EXPECT_NE(test::signedCall(port, token, "ping").find(R"("ok":true)"), std::string::npos);

  // Installed again: the directory is the administrators' now, and the token stays.
  out = install(port);
  EXPECT_EQ(token, this->token());
  for (const auto& line : out) EXPECT_EQ(line.find("token 已换新"), std::string::npos) << line;

  // A library planted beside the installed copy goes too when the operator reinstalls from
  // that copy, which itself stays.
  const fs::path plantedLater = installedExe_.parent_path() / "version.dll";
  ASSERT_TRUE(platform::writeFileAtomic(plantedLater, "MZ planted", false));
  ASSERT_EQ(::chown(plantedLater.c_str(), kOtherUser, kOtherUser), 0);
  platform::ProcessSpec fromInstalled{installedExe_.string(), {"--install", std::to_string(port)}};
  fromInstalled.timeout = seconds(120);
  auto again = platform::runProcess(fromInstalled);
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_FALSE(fs::exists(plantedLater));
  EXPECT_TRUE(platform::readFile(installedExe_) == platform::readFile(exe_));
  EXPECT_EQ(pingVersion(port, "131"), "131");
  ASSERT_TRUE(run({"--uninstall"}).exitCode == 0);
  installed_ = false;

  fs::rename(dataDir_, tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", dataDir_);
  auto refused = run({"--install", std::to_string(port)});
  EXPECT_EQ(linesOf(refused.out), Lines{"❌ 数据目录不能用: " + dataDir_.string() + ": 是符号链接"});
  EXPECT_EQ(linesOf(run({"--status"}).out).at(1), "服务: 未安装");
}

TEST_F(InstalledAgent, UpdatesItselfAndKeepsAnAgentThroughEveryFailure) {
  // The download server the test builds ask, trusted by the agent.
  test::HttpsTestServer server;
  trust(server);
  ASSERT_FALSE(HasFatalFailure());
  // The background check comes 5 s after each start, while the refusals below run.
  test::pointBuildsAt(dataDir_, server.port(), 0, 5);
  const std::string origin = strf("https://localhost:%d", server.port());
  test::UpdateSigner signer(test::updateKey());
  auto bytesOf = [&](const std::string& name) {
    return platform::readFile(build(name)).value_or("");
  };
  auto file = [&](const std::string& name) { return Json{{"bodyFile", build(name).string()}}; };
  auto text = [](const std::string& body) { return Json{{"body", body}}; };
  const std::string goodSig = signer.signHex(bytesOf("132"));
  const fs::path shortFile = tmp_ / "short.exe";
  ASSERT_TRUE(platform::writeFileAtomic(shortFile, bytesOf("132").substr(0, 65535), false));
  server.setRoutes({
      // An older version: the background check leaves the agent alone.
      {"/dl/quorvex-version.json",
       text(R"({"version":"130","url":")" + origin + R"(/dl/older.exe","note":"旧"})")},
      {"/dl/Quorvex.exe", file("132")},
      {"/dl/Quorvex.exe.sig", text(goodSig)},
      {"/dl/broken.exe", file("broken")},
      {"/dl/broken.exe.sig", text(signer.signHex(bytesOf("broken")))},
      {"/dl/tampered.exe", file("132")},
      {"/dl/tampered.exe.sig", text(signer.signHex(bytesOf("broken")))},
      {"/dl/cut-sig.exe", file("132")},
      {"/dl/cut-sig.exe.sig", text(base64Encode(fromHex(goodSig).value().substr(0, 255)))},
      {"/dl/short.exe", {{"bodyFile", shortFile.string()}}},
      {"/dl/stalled.exe", file("132")},
      {"/dl/stalled.exe.sig", {{"stall", true}}},
  });

  const int port = test::freePort();
  ASSERT_TRUE(platform::writeFileAtomic(
      dataDir_ / "config.json", strf(R"({"selfUpdateHours":1,"token":"update-test"})"), false));
  install(port);
  ASSERT_EQ(pingVersion(port, "131"), "131");
  const std::string token = "update-test";
  auto update = [&](const std::string& url, seconds deadline = seconds(30)) {
    return test::signedCall(port, token, "agent.update", dumpCompact(Json{{"url", url}}), deadline);
  };

  // Refused before the replacement starts; the old build goes on answering. The stalled
  // signature runs out its 30 s meanwhile.
  std::string stalled;
  std::thread stalledUpdate([&] { stalled = update(origin + "/dl/stalled.exe", seconds(90)); });
  const std::pair<std::string, std::string> refusals[] = {
      {"http://localhost/dl/Quorvex.exe", "下载地址必须是 https://"},
      {origin + "/dl/missing.exe", "下载 exe 失败: HTTP 404: " + origin + "/dl/missing.exe"},
      {origin + "/dl/short.exe", "下载的文件异常(仅 65535 字节)"},
      {origin + "/dl/tampered.exe", "验签失败, 拒绝更新: 签名校验不通过(文件可能被篡改或不匹配)"},
      {origin + "/dl/cut-sig.exe", "验签失败, 拒绝更新: 签名长度不对(255 字节, 应为 256)"},
  };
  Lines logged;
  for (const auto& [url, error] : refusals) {
    EXPECT_EQ(update(url), test::errorReplyText(error)) << url;
    logged.push_back("客户端指令: 更新中止(保持 v131 原样): " + error);
  }
  stalledUpdate.join();
  EXPECT_EQ(stalled.rfind(R"({"ok":false,"error":"下载签名失败: )", 0), 0u) << stalled;
  EXPECT_EQ(pingVersion(port, "131"), "131");
  Lines log = updateLog();
  for (const auto& line : logged)
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  EXPECT_EQ(log.size(), logged.size() + 1) << "and the stalled one";
  EXPECT_FALSE(fs::exists(installedExe_.parent_path() / "Quorvex.update.exe"))
      << "nothing unverified";

  // The background check finds an older version: nothing happens and nothing is logged.
  for (int i = 0; i < 750; ++i) {
    auto asked = server.requests();
    if (std::find(asked.begin(), asked.end(), "/dl/quorvex-version.json") != asked.end()) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  auto asked = server.requests();
  ASSERT_NE(std::find(asked.begin(), asked.end(), "/dl/quorvex-version.json"), asked.end());
  EXPECT_EQ(pingVersion(port, "131"), "131");

  // A new build that cannot run as a service: installed, not started, rolled back, and
  // the old build answers again.
  const std::string tempPath = agentPath(installedExe_.parent_path() / "Quorvex.update.exe");
  const std::string target = agentPath(installedExe_);
  EXPECT_EQ(update(origin + "/dl/broken.exe"),
            test::okReply(R"({"newVersion":"133","note":"验签通过, 服务即将自动重启完成替换",)"
                          R"("oldVersion":"131","started":true})"));
  ASSERT_TRUE(waitForLog("self-replace: 完成", 1));
  EXPECT_EQ(pingVersion(port, "131"), "131");
  log = updateLog();
  auto from = std::find(log.begin(), log.end(),
                        "客户端指令: v131 → v133 已验签就位(" + tempPath + "), 服务即将自动重启");
  ASSERT_NE(from, log.end());
  Lines replaced(from + 1, log.end());
  ASSERT_EQ(replaced.size(), 10u) << dumpCompact(Json(replaced));
  const Lines rollback{"self-replace 开始: 新=" + tempPath + " → 目标=" + target,
                       "self-replace: 服务已停, 开始换文件", "self-replace: 文件已替换, 重启服务"};
  EXPECT_EQ(Lines(replaced.begin(), replaced.begin() + 3), rollback);
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(replaced[2 + attempt].rfind(strf("self-replace: 启动服务第 %d 次失败: ", attempt), 0),
              0u)
        << replaced[2 + attempt];
  // The old build starts again: no line asks the operator to start it.
  EXPECT_EQ(Lines(replaced.begin() + 6, replaced.end()),
            (Lines{"self-replace: 新版本起不来 —— 回滚到旧版本", "self-replace: 用旧版本重启服务",
                   "self-replace: ✅ 服务已用旧版本恢复", "self-replace: 完成"}));
  EXPECT_EQ(platform::readFile(installedExe_).value_or(""), bytesOf("131"));
  EXPECT_FALSE(fs::exists(installedExe_.string() + ".old"));

  if (fs::file_size(build("132")) > 64 * 1024 * 1024) {
    // A sanitizer build may be larger than an update may be: cut after 64 MiB and one byte,
    // it fails verification. (The swap of a build answering with its new version is
    // shown here with the Windows builds, and natively by the self-replace tests.)
    EXPECT_EQ(update(""),
              test::errorReplyText("验签失败, 拒绝更新: 签名校验不通过(文件可能被篡改或不匹配)"));
    EXPECT_EQ(pingVersion(port, "131"), "131");
    return;
  }
  // The newer build from the default address: verified, written, swapped in by the
  // replacement process, started, watched for 30 s, and the backup removed.
  EXPECT_EQ(update(""),
            test::okReply(R"({"newVersion":"132","note":"验签通过, 服务即将自动重启完成替换",)"
                          R"("oldVersion":"131","started":true})"));
  ASSERT_TRUE(waitForLog("self-replace: 完成", 2));
  EXPECT_EQ(pingVersion(port, "132"), "132");
  auto info = test::signedCall(port, token, "info");
  EXPECT_NE(info.find(R"("canUpdate":true)"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("version":"132")"), std::string::npos) << info;
  log = updateLog();
  from = std::find(log.begin(), log.end(),
                   "客户端指令: v131 → v132 已验签就位(" + tempPath + "), 服务即将自动重启");
  ASSERT_NE(from, log.end());
  EXPECT_EQ(Lines(from + 1, log.end()),
            (Lines{"self-replace 开始: 新=" + tempPath + " → 目标=" + target,
                   "self-replace: 服务已停, 开始换文件", "self-replace: 文件已替换, 重启服务",
                   strf("self-replace: 服务已启动, 观察 30 秒: 一直运行且端口 %d 回 ping 才删 .old",
                        port),
                   "self-replace: ✅ 服务已用新版本启动", "self-replace: 完成"}));
  EXPECT_EQ(platform::readFile(installedExe_).value_or(""), bytesOf("132"));
  EXPECT_FALSE(fs::exists(installedExe_.string() + ".old"));
  EXPECT_FALSE(fs::exists(installedExe_.parent_path() / "Quorvex.update.exe"));

  asked = server.requests();
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "/dl/older.exe"), asked.end())
      << "the older version was never fetched";
}

// A new build that reaches the service dispatcher, reports running, answers and dies
// two seconds later: the replacement process, watching it, stops it, puts the old build
// back and starts it, and the old build answers again.
TEST_F(InstalledAgent, UpdateToABuildThatDiesIsRolledBack) {
  if (fs::file_size(build("dying")) > 64 * 1024 * 1024)
    GTEST_SKIP()
        << "this sanitizer build is larger than an update may be; the roll-back of this "
           "build is shown natively by SelfReplace.NewBuildThatDiesAfterStartingIsRolledBack";
  test::HttpsTestServer server;
  trust(server);
  ASSERT_FALSE(HasFatalFailure());
  // The background check comes 5 s after each start, while the refusals below run.
  test::pointBuildsAt(dataDir_, server.port(), 0, 5);
  const std::string origin = strf("https://localhost:%d", server.port());
  test::UpdateSigner signer(test::updateKey());
  const std::string dying = platform::readFile(build("dying")).value_or("");
  server.setRoutes({{"/dl/dying.exe", {{"bodyFile", build("dying").string()}}},
                    {"/dl/dying.exe.sig", {{"body", signer.signHex(dying)}}}});

  const int port = test::freePort();
  ASSERT_TRUE(platform::writeFileAtomic(dataDir_ / "config.json", strf(R"({"token":"dying-test"})"),
                                        false));
  Lines installed = install(port);
  ASSERT_EQ(pingVersion(port, "131"), "131") << serviceReport(installed);
  EXPECT_EQ(test::signedCall(port, "dying-test", "agent.update",
                             dumpCompact(Json{{"url", origin + "/dl/dying.exe"}}), seconds(30)),
            test::okReply(R"({"newVersion":"134","note":"验签通过, 服务即将自动重启完成替换",)"
                          R"("oldVersion":"131","started":true})"));
  ASSERT_TRUE(waitForLog("self-replace: 完成", 1)) << dumpCompact(Json(updateLog()));
  EXPECT_EQ(pingVersion(port, "131"), "131") << serviceReport(installed);

  const fs::path temp = installedExe_.parent_path() / "Quorvex.update.exe";
  Lines log = updateLog();
  auto from =
      std::find(log.begin(), log.end(),
                "客户端指令: v131 → v134 已验签就位(" + agentPath(temp) + "), 服务即将自动重启");
  ASSERT_NE(from, log.end()) << dumpCompact(Json(log));
  Lines replaced(from + 1, log.end());
  ASSERT_EQ(replaced.size(), 8u) << dumpCompact(Json(replaced));
  EXPECT_EQ(
      Lines(replaced.begin(), replaced.begin() + 4),
      (Lines{"self-replace 开始: 新=" + agentPath(temp) + " → 目标=" + agentPath(installedExe_),
             "self-replace: 服务已停, 开始换文件", "self-replace: 文件已替换, 重启服务",
             strf("self-replace: 服务已启动, 观察 30 秒: 一直运行且端口 %d 回 ping 才删 .old",
                  port)}));
  // The service manager may report the dead service stopped, or (Wine) still running with
  // its port closed.
  const Lines failures{
      "self-replace: ❌ 新版本没能稳定运行(服务已停止) —— 回滚到旧版本",
      strf("self-replace: ❌ 新版本没能稳定运行(端口 %d 不再回 ping) —— 回滚到旧版本", port)};
  EXPECT_NE(std::find(failures.begin(), failures.end(), replaced[4]), failures.end())
      << replaced[4];
  EXPECT_EQ(Lines(replaced.begin() + 5, replaced.end()),
            (Lines{"self-replace: 用旧版本重启服务", "self-replace: ✅ 服务已用旧版本恢复",
                   "self-replace: 完成"}));
  // Compared whole, not printed: a build is megabytes.
  EXPECT_TRUE(platform::readFile(installedExe_) == platform::readFile(build("131")));
  EXPECT_TRUE(platform::readFile(temp) == dying) << "the new build is moved back";
  EXPECT_FALSE(fs::exists(installedExe_.string() + ".old"));
}

// The build for old machines has online update switched off.
TEST_F(InstalledAgent, LegacyBuildRefusesUpdates) {
  fs::copy_file(build("legacy"), exe_, fs::copy_options::overwrite_existing);
  auto r = run({"--selfupdate", "on"});
  EXPECT_EQ(linesOf(r.out), Lines{"本版本(老机兼容版)已关闭在线更新, 此项不可用"});
  const int port = test::freePort();
  ASSERT_TRUE(platform::writeFileAtomic(dataDir_ / "config.json",
                                        strf(R"({"selfUpdateHours":1,"token":"legacy"})"), false));
  Lines installed = install(port);
  ASSERT_EQ(pingVersion(port, "131"), "131") << serviceReport(installed);
  auto info = test::signedCall(port, "legacy", "info");
  EXPECT_NE(info.find(R"("canUpdate":false)"), std::string::npos) << info;
  EXPECT_EQ(
      test::signedCall(port, "legacy", "agent.update"),
      test::errorReplyText("本版本(老机兼容版)已关闭在线更新, 避免更新到新编译器包后系统起不来"));
}

}  // namespace
}  // namespace qvx
