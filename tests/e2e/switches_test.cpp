// The operator's switches: exact output lines and what they leave in config.json.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <asio.hpp>

#include "e2e/agent.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/read_only_dir.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/format.h"

namespace qvx {
namespace {

class Switches : public ::testing::Test {
 protected:
  // Exit code 0 is expected even where a switch prints an error, so the tests tell success from
  // failure by the output. The checks do not abort, since the function has to return a string.
  std::string run(const std::vector<std::string>& args) {
    auto r = test::runAgentSwitch(args);
    EXPECT_EQ(r.outcome, platform::ProcessOutcome::Exited) << r.error;
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }
  test::DataDirScope scope_;
};

TEST_F(Switches, SettingsSwitchesPrintExactLinesAndSave) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"--version"}, "131\n"},
      {{"--settoken", "  tok123 "}, "已更新 token: tok123  (重启服务后生效)\n"},
      {{"--allowip", "1.1.1.1,2.2.2.2"},
       "来源白名单: [1.1.1.1 2.2.2.2] (空=不限定; 重启服务后生效)\n"},
      {{"--allowip", " 3.3.3.3,,"},
       "来源白名单: [1.1.1.1 2.2.2.2  3.3.3.3  ] (空=不限定; 重启服务后生效)\n"},
      {{"--allowip"}, "来源白名单: [] (空=不限定; 重启服务后生效)\n"},
      {{"--autoban", "on", "7"}, "自动封禁: true 阈值=7 窗口=10分 封禁=60分\n"},
      // Upper case leaves the switch; "x" is no integer; -2 and 0 are saved as given.
      {{"--autoban", "OFF", "x", "-2", "0"}, "自动封禁: true 阈值=7 窗口=-2分 封禁=0分\n"},
      {{"--autoban", "off"}, "自动封禁: false 阈值=7 窗口=10分 封禁=60分\n"},
      {{"--selfupdate", "ON"}, "后台自更新: 每 6 小时查一次官网(重启服务生效)\n"},
      {{"--selfupdate", "0"}, "后台自更新: 每 6 小时查一次官网(重启服务生效)\n"},
      {{"--selfupdate", "12"}, "后台自更新: 每 12 小时查一次官网(重启服务生效)\n"},
      {{"--selfupdate", "off"}, "后台自更新: 关\n"},
  };
  for (const auto& s : steps) EXPECT_EQ(run(s.args), s.out) << s.args[0];
  Config c = loadConfig();
  EXPECT_EQ(c.token, "tok123");
  // The bare "--allowip" leaves no list at all after loading, which differs from a list with no
  // entries.
  EXPECT_FALSE(c.allowedIPs.has_value());
  EXPECT_FALSE(c.autoBanEnabled);
  EXPECT_EQ(c.threshold, 7);
  EXPECT_EQ(c.windowMin, 10) << "-2 was saved and repaired on load";
  // Switched off is stored as 0 hours, although "--selfupdate 0" on the command line means on,
  // with the default of 6.
  EXPECT_EQ(c.selfUpdateHours, 0);
}

// A data directory that refuses writes (a read-only mount, which root meets too): every
// switch that saves says so and confirms nothing, and the settings stay as they were.
TEST_F(Switches, SavesThatFailAreReported) {
  test::WinsimScope win(QVX_WINSIM_BIN, QVX_WINSIM_EXE);
  const std::string saved = R"({"token":"keep","autoBanEnabled":false})";
  scope_.writeConfig(saved);
  // The config has to be written first; from here on the directory takes no writes, from the test
  // either.
  test::ReadOnlyDir readOnly(scope_.dataDir());
  ASSERT_TRUE(readOnly.ok()) << readOnly.error();
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--settoken", "new"},
                                             {"--allowip", "1.1.1.1"},
                                             {"--autoban", "on", "3"},
                                             {"--selfupdate", "on"}})
    EXPECT_EQ(run(args), "❌ 保存失败: Read-only file system\n") << args[0];
  // The data directory is tried before a service is made; the status check below relies on that
  // order.
  EXPECT_EQ(run({"--install"}),
            "❌ 数据目录不能用: " + scope_.dataDir().string() + ": Read-only file system\n");
  // The file is compared as text, not as parsed settings, so a rewrite with the same meaning would
  // fail too.
  EXPECT_EQ(platform::readFile(scope_.dataDir() / "config.json").value_or(""), saved);
  EXPECT_EQ(run({"--status"}).rfind("══ Quorvex 状态 ══\n服务: 未安装\n", 0), 0u)
      << "no service was installed";
}

// Help on the command line prints the switches and where the settings are, and starts
// nothing.
TEST_F(Switches, HelpPrintsTheUsage) {
  // No config is written in this test, so the data directory does not exist when the agent starts
  // and the last check can tell whether help made it.
  std::string dir = platform::pathToUtf8(scope_.dataDir());
  std::string help = run({"--help"});
  // One line each: the switch after two blanks, then a blank or the next form of it.
  for (const char* sw :
       {"--version",      "--token",   "--settoken",  "--allowip", "--autoban", "--selfupdate",
        "--bw",           "--ctl",     "--fwlist",    "--banlist", "--banlog",  "--selftest",
        "--diag",         "--install", "--uninstall", "--status",  "--addfw",   "--service",
        "--self-replace", "--help",    "--unban"})
    EXPECT_TRUE(help.find(std::string("\n  ") + sw + " ") != std::string::npos ||
                help.find(std::string("\n  ") + sw + ",") != std::string::npos)
        << sw;
  EXPECT_EQ(help.rfind("用法: Quorvex.exe [开关] [参数]\n", 0), 0u) << help;
  EXPECT_NE(help.find("\n数据目录: " + dir + "\n"), std::string::npos) << help;
  EXPECT_NE(help.find(platform::pathToUtf8(scope_.dataDir() / "config.json")), std::string::npos);
  EXPECT_NE(help.find(platform::pathToUtf8(scope_.dataDir() / "token.txt")), std::string::npos);
  EXPECT_EQ(help.find("命令: list="), std::string::npos) << "the console did not start";
  EXPECT_EQ(run({"-h"}), help);
  EXPECT_EQ(run({"/?"}), help);
  EXPECT_FALSE(std::filesystem::exists(scope_.dataDir())) << "nothing is made";
}

TEST_F(Switches, SetTokenWithBlankArgumentDrawsARandomToken) {
  std::string out = run({"--settoken", "   "});
  std::smatch m;
  // The whole output must match, so the token is exactly 32 lower-case hex digits; the captured
  // group is then compared with what was saved.
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex("已更新 token: ([0-9a-f]{32})  \\(重启服务后生效\\)\n")))
      << out;
  EXPECT_EQ(loadConfig().token, m[1]);
}

TEST_F(Switches, TokenWritesTheTokenFileWithoutSaving) {
  scope_.writeConfig(R"({"token":"abc"})");
  std::string path = platform::pathToUtf8(scope_.dataDir() / "token.txt");
  std::string out = run({"--token"});
  // Without a clipboard the token file's path is printed.
  EXPECT_TRUE(out == "token: abc\n已写到: " + path + "\n" ||
              out == "token: abc\n✅ 已复制到剪贴板; 也写在: " + path + "\n")
      << out;
  // The token file ends its line with CR LF, while config.json must keep the very text written
  // above.
  EXPECT_EQ(platform::readFile(scope_.dataDir() / "token.txt").value_or(""), "abc\r\n");
  EXPECT_EQ(platform::readFile(scope_.dataDir() / "config.json").value_or(""),
            R"({"token":"abc"})");
}

TEST_F(Switches, CtlUsageAndConnectionFailure) {
  // An address alone is too few arguments: the usage comes before any attempt to connect to port
  // 1.
  EXPECT_EQ(run({"--ctl", "127.0.0.1:1"}),
            "用法: Quorvex.exe --ctl <host:port> <token> <cmd> [argsJson]\n"
            "命令: info / myip / fw.list / ban.list / fw.allow / fw.remove / fw.ban / fw.unban / "
            "fw.ping.get / fw.ping.set / autoban.get / autoban.set / autoban.scan\n");
  int port = test::freePort();
  std::string out = run({"--ctl", strf("127.0.0.1:%d", port), "t", "info"});
  // Just the prefix is compared, as the reason after it comes from the failed connection and can
  // differ between systems.
  EXPECT_EQ(out.rfind("❌ 连接失败: ", 0), 0u) << out;
  // "--bw" takes no address; it finds the port in the config, so that has to be saved before the
  // run.
  scope_.writeConfig(strf(R"({"port":%d})", port));
  out = run({"--bw"});
  EXPECT_EQ(out.rfind(strf("❌ 连接失败(端口 %d): ", port), 0), 0u) << out;
}

TEST_F(Switches, CtlBwAndSelftestAgainstARunningAgent) {
  int port = test::freePort();
  scope_.writeConfig(strf(R"({"port":%d,"token":"tk","allowLegacyBW":true})", port));
  test::AgentProcess agent;
  // The menu line is the sign that the agent is up; the switches below run as separate processes
  // and would otherwise race its start.
  ASSERT_TRUE(agent.waitForOutput("命令: list=")) << agent.output();
  std::string addr = strf("127.0.0.1:%d", port);

  // Just the content of "data" is printed, without the "ok" wrapper, indented by two blanks and
  // with its keys in alphabetical order.
  EXPECT_EQ(run({"--ctl", addr, "tk", "info"}),
            strf("{\n  \"app\": \"quorvex\",\n  \"autoBan\": false,\n  \"canUpdate\": false,\n"
                 "  \"os\": \"windows\",\n  \"port\": %d,\n  \"version\": \"131\"\n}\n",
                 port));
  // The arguments are spaced unlike compact JSON and "myip" has no use for them, yet the signed
  // request must still be accepted.
  EXPECT_EQ(run({"--ctl", addr, "tk", "myip", "{ \"x\" : [ 1 ] }"}),
            "{\n  \"ip\": \"127.0.0.1\"\n}\n");
  EXPECT_EQ(run({"--ctl", addr, "wrong", "info"}), "❌ 鉴权失败(token 或签名不对)\n");
  EXPECT_EQ(run({"--ctl", addr, "tk", "nope"}), "❌ 未知命令: nope\n");

  std::string bw = run({"--bw"});
  // The byte count and the figures vary from run to run, so a pattern stands in for them. The dot
  // matches no newline, which also holds the reply to one line.
  EXPECT_TRUE(std::regex_match(
      bw, std::regex(strf("端口 %d 返回\\((\\d+) 字节\\):\n\\{\"interfaces\":.*\"\\}\n", port))))
      << bw;

  std::string selftest = run({"--selftest"});
  EXPECT_EQ(
      selftest.rfind("=== 本机自检: 逐条跑本地控制命令(不用 token) ===\n\n── ping ──\n{\n  "
                     "\"app\": \"quorvex\",\n  \"os\": \"windows\",\n  \"version\": \"131\"\n}\n",
                     0),
      0u)
      << selftest;
  // The text is compared up to the elapsed time, which differs on each run.
  EXPECT_NE(selftest.find("\n── myip ──\n{\n  \"ip\": \"127.0.0.1\"\n}\n   (耗时 "),
            std::string::npos);
  EXPECT_TRUE(selftest.ends_with("\n每条都应打印 JSON; 哪条 ❌ 就是那条的问题\n"));

  agent.closeInput();
  EXPECT_EQ(agent.waitExit(), 0) << "end of input ends the console\n" << agent.output();
}

TEST_F(Switches, UnrecognisedArgumentsStartTheConsole) {
  int port = test::freePort();
  scope_.writeConfig(strf(R"({"port":%d,"token":"tk"})", port));
  // The switches are matched by exact spelling: "--VERSION" and "version" are not "--version", and
  // fall through to the console as no argument does. The input "quit" ends it, a word the menu
  // does not list beside "exit".
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"version"}, {"--"}, {"--VERSION"}, {"--nope"}, {"-x"}}) {
    auto r = test::runAgentSwitch(args, "quit\n");
    std::string first = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.exitCode, 0) << first;
    EXPECT_NE(r.out.find("═══ Quorvex ("), std::string::npos) << first;
    EXPECT_NE(r.out.find("Velmora 出品\n端口: " + std::to_string(port) + "   token: tk\n"),
              std::string::npos)
        << first;
    EXPECT_NE(r.out.find(strf("监听端口 %d ...\n", port)), std::string::npos) << first;
    EXPECT_NE(r.out.find("命令: list=带宽 / fwlist=防火墙规则 / banlist=封禁 / exit=退出\n"),
              std::string::npos)
        << first;
  }
}

TEST_F(Switches, ListenFailureIsReportedAndTheConsoleCarriesOn) {
  int port = test::freePort();
  scope_.writeConfig(strf(R"({"port":%d,"token":"tk"})", port));
  test::AgentProcess first;
  // The first agent must hold the port before the second starts, or either of them could be the
  // one that fails to listen.
  ASSERT_TRUE(first.waitForOutput("命令: list="));
  auto r = test::runAgentSwitch({}, "exit\n");
  EXPECT_NE(r.out.find(strf("❌ 启动监听失败: listen tcp 0.0.0.0:%d: ", port)), std::string::npos)
      << r.out;
  // The menu after the error shows that the second agent went on without a listener and could
  // still read its "exit".
  EXPECT_NE(r.out.find("命令: list="), std::string::npos);
  first.writeInput("exit\n");
}

TEST_F(Switches, ElevatedCopyPausesAtTheEnd) {
  auto cmd = test::agentCommand();
  // The agent's command may be several words, a launcher before the program for instance, so the
  // first is run and the rest go ahead of the switch.
  platform::ProcessSpec launch{cmd[0], {cmd.begin() + 1, cmd.end()}};
  launch.args.push_back("--version");
  // This newline answers the closing prompt. The variable set below is inherited by the child and
  // removed after the run, so that later tests do not meet the pause.
  launch.input = "\n";
  launch.timeout = std::chrono::seconds(30);
  ::setenv("QVX_ELEVATED", "1", 1);
  auto r = platform::runProcess(launch);
  ::unsetenv("QVX_ELEVATED");
  EXPECT_EQ(r.out, "131\n\n──────────────\n按【回车】关闭本窗口...\n");
}

// The ban audit trail as the agent writes it: the current log and the one moved aside.
class BanLogSwitch : public Switches {
 protected:
  // The ASSERT macros need a function that returns void, and a failure leaves just this helper;
  // the calling test runs on.
  void writeTrail(const std::string& current, const std::string& old) {
    std::filesystem::create_directories(scope_.dataDir());
    ASSERT_TRUE(platform::writeFileAtomic(scope_.dataDir() / "bans.log", current, false));
    ASSERT_TRUE(platform::writeFileAtomic(scope_.dataDir() / "bans.log.old", old, false));
  }
  // Quorvex.exe under Wine, started through cmd /c.
  static bool windows() {
    const char* v = std::getenv("QVX_AGENT_WINDOWS");
    return v && std::string(v) == "1";
  }
  // bans.log's path as the agent names it (under Wine, by the drive Wine maps / to).
  std::string trailPath() const {
    std::string path = platform::pathToUtf8(scope_.dataDir() / "bans.log");
    return windows() ? test::windowsPath(path) : path;
  }
};

constexpr const char* kOlderLines[] = {
    "2026-03-01 10:15:02  ban  203.0.113.66  RdpBlock-203.0.113.66  until 2026-03-01 11:15:02"
    "  4625 ×7 in 10 min",
    "2026-03-01 11:15:30  lift  203.0.113.66  RdpBlock-203.0.113.66  -",
    "2026-03-01 12:00:00  netban  2001:db8::/64  RdpBlock-2001:db8::/64  until 2026-03-02 "
    "12:00:00  3 addresses of one network",
};
constexpr const char* kNewerLines[] = {
    "2026-03-02 12:00:05  lift-failed  2001:db8::/64  RdpBlock-2001:db8::/64  -  netsh 失败",
    "2026-03-02 12:01:00  manual-unban  2001:db8::/64  RdpBlock-2001:db8::/64  -  by 10.0.0.5",
};

// The log files end their lines with CR LF, while the tests expect plain LF from the switch. The
// parameter is auto so that arrays of three and of two lines both keep their length.
std::string crlfLines(const auto& lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

TEST_F(BanLogSwitch, PrintsTheLastLinesAcrossTheMovedAsideLog) {
  writeTrail(crlfLines(kNewerLines), crlfLines(kOlderLines));
  std::string all;
  for (const char* line : kOlderLines) all += std::string(line) + "\n";
  for (const char* line : kNewerLines) all += std::string(line) + "\n";
  EXPECT_EQ(run({"--banlog"}), all) << "20 lines unless told: all five";
  EXPECT_EQ(run({"--banlog", "100"}), all);
  // The two newer lines do not fill a count of 3, so the last line of the older log comes first: 1
  // + 2, still in order of time.
  EXPECT_EQ(run({"--banlog", "3"}),
            std::string(kOlderLines[2]) + "\n" + kNewerLines[0] + "\n" + kNewerLines[1] + "\n");
  EXPECT_EQ(run({"--banlog", "2"}), std::string(kNewerLines[0]) + "\n" + kNewerLines[1] + "\n")
      << "the newer log alone";
  EXPECT_EQ(run({"--banlog", "1"}), std::string(kNewerLines[1]) + "\n");
  // Blanks around the count are no matter (an argument with blanks does not pass cmd /c
  // whole, so not under Wine).
  if (!windows()) {
    EXPECT_EQ(run({"--banlog", " 1 "}), std::string(kNewerLines[1]) + "\n");
  }
}

TEST_F(BanLogSwitch, CountThatIsNotAPositiveIntegerPrintsTheUsage) {
  // The trail has lines to print, so an accepted count would show them instead of the usage.
  writeTrail(crlfLines(kNewerLines), crlfLines(kOlderLines));
  // Among these, "3x" starts with a valid number, "+-1" has two signs, and the twenty nines exceed
  // a 64-bit integer, whose signed maximum is about 9.2 × 10^18.
  std::vector<std::string> counts{"0", "-3", "x", "2.5", "3x", "+-1", "99999999999999999999"};
  // An empty argument does not pass cmd /c, so not under Wine.
  if (!windows()) counts.push_back("");
  for (const auto& n : counts)
    EXPECT_EQ(run({"--banlog", n}), "用法: Quorvex.exe --banlog [行数]  (行数为正整数, 默认 20)\n")
        << "[" << n << "]";
}

TEST_F(BanLogSwitch, EmptyTrailIsSaidSo) {
  const std::string empty = "封禁记录为空(" + trailPath() + " 里还没有记录)\n";
  EXPECT_EQ(run({"--banlog"}), empty) << "no log at all";
  EXPECT_FALSE(std::filesystem::exists(scope_.dataDir() / "bans.log")) << "nothing is made";
  // Both files now exist with no lines in them, which must read the same as no files, with a count
  // given too.
  writeTrail("", "");
  EXPECT_EQ(run({"--banlog", "5"}), empty) << "two empty logs";
}

// A peer that answers every connection with the given reply and closes.
class HostileResponder {
 public:
  explicit HostileResponder(std::string reply) : reply_(std::move(reply)) {
    // Port 0 lets the system choose a free one, which address() reads back.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // The first accept has to be pending before the thread starts, because run() returns at once
    // when the context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HostileResponder() {
    // An accept is still pending, so run() would not return by itself. The join then ensures that
    // no handler uses the members while they are destroyed.
    io_.stop();
    thread_.join();
  }
  std::string address() const { return strf("127.0.0.1:%d", acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // The completion handler holds a copy of this pointer, which keeps the socket open until the
      // whole reply is written. The buffer merely refers to reply_, which outlives the thread.
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      asio::async_write(*socket, asio::buffer(reply_),
                        [socket](std::error_code, size_t) { socket->close(); });
      // Each accept serves one connection, so the next is queued here without waiting for the
      // write to end.
      accept();
    });
  }
  std::string reply_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, asio::ip::tcp::v4()};
  std::thread thread_;
};

TEST_F(Switches, CtlRefusesHostileRepliesWithoutCrashing) {
  // Each level adds one "[" and one "]" inside the outer object, so nested(3) holds "[[[]]]" and
  // stays far below the limit of 64, while 200,000 levels make a reply of about 400 KB.
  auto nested = [](size_t levels) {
    return R"({"ok":true,"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct {
    std::string reply, printed;
  } cases[] = {
      {nested(200'000), "❌ 响应嵌套超过 64 层, 已放弃\n"},
      {nested(10'000), "❌ 响应嵌套超过 64 层, 已放弃\n"},
      {nested(3), "[\n  [\n    []\n  ]\n]\n"},
  };
  for (const auto& c : cases) {
    // A new peer for each case, on its own port, is stopped at the end of the round.
    HostileResponder peer(c.reply);
    EXPECT_EQ(run({"--ctl", peer.address(), "t", "info"}), c.printed);
  }
}

}  // namespace
}  // namespace qvx
