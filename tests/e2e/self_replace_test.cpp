// The replacement process's work (runSelfReplace) against the Linux stand-in of the
// service manager, with real agent builds as the service's program: every way through
// the swap and every way out, the files left behind, the service left running and the
// update log. Waits go through a recorder instead of the clock, and the new build's hold
// is a short one; one case runs the new build's own replacement with the real hold.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/update_builds.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/tcp_exchange.h"
#include "settings/service_names.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/update_log_lines.h"
#include "update/self_replace.h"
#include "update/update_log.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

class SelfReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("WINSIM_STATE", pathToUtf8(state_.path()));
    port_ = test::freePort();
    data_.writeConfig(strf(R"({"port":%d,"token":"t"})", port_));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Whatever a case left running goes.
    if (auto scm = ServiceManager::connect())
      if (auto svc = scm.value().open(kServiceName)) {
        (void)svc.value().stop();
        waitStopped(svc.value());
        (void)svc.value().remove();
      }
  }

  static void waitStopped(Service& svc) {
    for (int i = 0; i < 500; ++i) {
      auto st = svc.queryState();
      if (!st || st.value() == kServiceStopped) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  void put(const fs::path& where, const std::string& build) {
    fs::copy_file(test::updateBuild(build), where, fs::copy_options::overwrite_existing);
  }
  static std::string bytes(const fs::path& p) { return readFile(p).value_or("(missing)"); }
  static std::string buildBytes(const std::string& build) {
    return bytes(test::updateBuild(build));
  }

  // The service "Quorvex" running target, as installed (with its restarts after a
  // failure); started when running.
  void install(bool running) {
    auto scm = ServiceManager::connect();
    ASSERT_TRUE(scm.ok()) << scm.error();
    auto svc = scm.value().create(ServiceDefinition{kServiceName,
                                                    "Quorvex (test)",
                                                    "test",
                                                    pathToUtf8(target_),
                                                    {"--service", std::to_string(port_)}});
    ASSERT_TRUE(svc.ok()) << svc.error();
    ASSERT_TRUE(svc.value().setRecovery({{true, seconds(5)}, {true, seconds(10)}}, 86400).ok());
    if (running) {
      ASSERT_TRUE(svc.value().start().ok());
      ASSERT_EQ(version(), "131");
    }
  }

  // The version the service answers ping with, "" when nothing answers.
  std::string version() {
    for (int i = 0; i < 250; ++i) {
      auto r =
          tcpExchange(strf("127.0.0.1:%d", port_), "{\"cmd\":\"ping\"}\n", seconds(2), seconds(5));
      if (r.ok()) {
        auto doc = parseJson(r.value());
        if (doc) return (*doc)["data"].value("version", "");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "";
  }

  // Waits are recorded; only the polls for the stop and the looks of the hold take their
  // time, which the service needs to stop and to show that it keeps running. At each look
  // the service's restarts after a failure are noted.
  void run(const std::string& argument) {
    runSelfReplaceFrom(
        own_, argument,
        [&](milliseconds d) {
          sleeps_.push_back(d.count());
          if (d == kLook) restartsDuringHold_.push_back(restarts());
          if (d == milliseconds(300) || d == kLook) std::this_thread::sleep_for(d);
        },
        HoldTimes{kHold, kLook});
  }
  static constexpr milliseconds kHold{3000}, kLook{100};
  long long looks() const { return std::count(sleeps_.begin(), sleeps_.end(), kLook.count()); }
  std::string holdLine() const {
    return strf("self-replace: 服务已启动, 观察 3 秒: 一直运行且端口 %d 回 ping 才删 .old", port_);
  }

  // The service's recovery actions as sc would show them, "restart/5000 restart/10000".
  std::string restarts() const {
    auto scm = ServiceManager::connect();
    auto svc = scm ? scm.value().open(kServiceName) : Result<Service>(Error{"no manager"});
    if (!svc) return "(" + svc.error() + ")";
    auto r = svc.value().queryRecovery();
    if (!r) return "(" + r.error() + ")";
    std::string text;
    for (const auto& a : r.value().first)
      text +=
          strf("%s%s/%d", text.empty() ? "" : " ", a.restart ? "restart" : "none", a.delay.count());
    return text + strf(" reset %d", r.value().second);
  }
  static constexpr const char* kInstalledRestarts = "restart/5000 restart/10000 reset 86400";
  std::vector<std::string> log() const { return test::updateLogMessages(updateLogPath()); }
  // The line of a new build that died during the hold: whichever the replacement saw
  // first, the service stopped or its port gone quiet.
  bool diedLine(const std::string& line) const {
    return line == "self-replace: ❌ 新版本没能稳定运行(服务已停止) —— 回滚到旧版本" ||
           line == strf("self-replace: ❌ 新版本没能稳定运行(端口 %d 不再回 ping) —— 回滚到旧版本",
                        port_);
  }
  std::string begins() const {
    return "self-replace 开始: 新=" + own_.string() + " → 目标=" + target_.string();
  }

  test::TempDir state_;
  test::DataDirScope data_;
  int port_ = 0;
  fs::path dir_ = data_.programData() / "with blank";
  fs::path target_ = dir_ / "Quorvex";
  fs::path own_ = dir_ / "Quorvex.update.exe";
  fs::path backup_ = dir_ / "Quorvex.old";
  std::vector<long long> sleeps_;
  std::vector<std::string> restartsDuringHold_;
};

TEST_F(SelfReplace, StopsSwapsStartsTheNewBuildAndRemovesTheBackup) {
  put(target_, "131");
  put(own_, "132");
  ASSERT_TRUE(writeFileAtomic(backup_, "left by an earlier update", false));
  install(true);
  run("\"" + target_.string() + "\"");
  EXPECT_EQ(log(),
            (std::vector<std::string>{begins(), "self-replace: 服务已停, 开始换文件",
                                      "self-replace: 文件已替换, 重启服务", holdLine(),
                                      "self-replace: ✅ 服务已用新版本启动", "self-replace: 完成"}));
  EXPECT_EQ(version(), "132");
  EXPECT_EQ(bytes(target_), buildBytes("132"));
  EXPECT_FALSE(fs::exists(own_));
  EXPECT_FALSE(fs::exists(backup_));
  ASSERT_FALSE(sleeps_.empty());
  EXPECT_EQ(sleeps_[0], 1500);
  EXPECT_EQ(looks(), 30) << "the whole hold, a look every 100 ms";
  for (size_t i = 1; i < sleeps_.size(); ++i)
    EXPECT_TRUE(sleeps_[i] == 300 || sleeps_[i] == kLook.count()) << "polls for the stop";
  // The manager does not restart either build behind the replacement's back, and gets its
  // restarts back afterwards.
  EXPECT_EQ(restartsDuringHold_, std::vector<std::string>(30, "none/0 none/0 reset 86400"));
  EXPECT_EQ(restarts(), kInstalledRestarts);
}

TEST_F(SelfReplace, StoppedServiceAndMissingTarget) {
  put(own_, "132");
  install(false);
  run(target_.string());
  EXPECT_EQ(log(),
            (std::vector<std::string>{begins(), "self-replace: 服务已停, 开始换文件",
                                      "self-replace: 文件已替换, 重启服务", holdLine(),
                                      "self-replace: ✅ 服务已用新版本启动", "self-replace: 完成"}));
  std::vector<long long> waits(31, kLook.count());
  waits[0] = 1500;
  EXPECT_EQ(sleeps_, waits) << "no stop to wait for, nothing to retry; the hold";
  EXPECT_EQ(version(), "132");
  EXPECT_EQ(bytes(target_), buildBytes("132"));
}

// An agent whose allow-list leaves out the loopback refuses the replacement's ping with
// its envelope: that is an answer, and the new build stays.
TEST_F(SelfReplace, ARefusalFromTheAllowListIsAnAnswer) {
  data_.writeConfig(strf(R"({"port":%d,"token":"t","allowedIPs":["203.0.113.7"]})", port_));
  put(target_, "131");
  put(own_, "132");
  install(false);
  run(target_.string());
  auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "self-replace: ✅ 服务已用新版本启动");
  EXPECT_EQ(bytes(target_), buildBytes("132"));
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(SelfReplace, NewBuildThatDoesNotStartIsRolledBack) {
  put(target_, "131");
  put(own_, "broken");
  install(true);
  run(target_.string());
  const std::string refused =
      "The service did not respond to the start or control request in a timely fashion.";
  EXPECT_EQ(
      log(),
      (std::vector<std::string>{
          begins(), "self-replace: 服务已停, 开始换文件", "self-replace: 文件已替换, 重启服务",
          "self-replace: 启动服务第 1 次失败: " + refused,
          "self-replace: 启动服务第 2 次失败: " + refused,
          "self-replace: 启动服务第 3 次失败: " + refused,
          // The old build starts: nothing for the operator to do.
          "self-replace: 新版本起不来 —— 回滚到旧版本", "self-replace: 用旧版本重启服务",
          "self-replace: ✅ 服务已用旧版本恢复", "self-replace: 完成"}));
  EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 2000), 3) << "2 s after each failed start";
  EXPECT_EQ(version(), "131");
  EXPECT_EQ(bytes(target_), buildBytes("131"));
  EXPECT_EQ(bytes(own_), buildBytes("broken")) << "the new build goes back where it came from";
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(restarts(), kInstalledRestarts);
}

// The same with the test's short hold, watched look by look: the roll-back comes as soon
// as the build is gone, not at the end of the hold, and the manager's restarts stay off
// until the old build runs again.
TEST_F(SelfReplace, NewBuildThatDiesIsRolledBackBeforeTheHoldIsOver) {
  put(target_, "131");
  put(own_, "dying");
  install(true);
  run(target_.string());
  auto lines = log();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{begins(), "self-replace: 服务已停, 开始换文件",
                   "self-replace: 文件已替换, 重启服务", holdLine()}));
  EXPECT_TRUE(diedLine(lines[4])) << lines[4];
  EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
            (Lines{"self-replace: 用旧版本重启服务", "self-replace: ✅ 服务已用旧版本恢复",
                   "self-replace: 完成"}));
  // It died two seconds after it started, before the 30 looks of the hold were over.
  EXPECT_LT(looks(), 30);
  EXPECT_EQ(restartsDuringHold_,
            std::vector<std::string>(static_cast<size_t>(looks()), "none/0 none/0 reset 86400"));
  EXPECT_EQ(restarts(), kInstalledRestarts);
  EXPECT_EQ(version(), "131");
  EXPECT_TRUE(bytes(target_) == buildBytes("131"));
  EXPECT_FALSE(fs::exists(backup_));
}

// The replacement run by the new build itself, as self-update starts it, with its own
// hold: a build that reaches the dispatcher, answers and dies two seconds later is
// stopped, the old build goes back in place and answers again, and the background
// check's offer of it is marked as not to be taken again.
TEST_F(SelfReplace, NewBuildThatDiesAfterStartingIsRolledBack) {
  put(target_, "131");
  put(own_, "dying");
  install(true);
  const fs::path offer = data_.dataDir() / "update-offer.json";
  ASSERT_TRUE(writeFileAtomic(
      offer,
      R"({"address":"https://localhost/dl/Quorvex.exe","reported":"134","state":"installing","version":"134"})",
      false));

  auto r =
      runProcess({own_.string(), {"--self-replace", target_.string()}, std::nullopt, seconds(120)});
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.out;
  EXPECT_EQ(version(), "131") << r.out;
  // Compared whole, not printed: a build is tens of megabytes.
  EXPECT_TRUE(bytes(target_) == buildBytes("131"));
  EXPECT_TRUE(bytes(own_) == buildBytes("dying")) << "the new build goes back where it came from";
  EXPECT_FALSE(fs::exists(backup_));

  auto lines = log();
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(
      Lines(lines.begin(), lines.begin() + 4),
      (Lines{begins(), "self-replace: 服务已停, 开始换文件", "self-replace: 文件已替换, 重启服务",
             strf("self-replace: 服务已启动, 观察 30 秒: 一直运行且端口 %d 回 ping 才删 .old",
                  port_)}));
  EXPECT_TRUE(diedLine(lines[4])) << lines[4];
  EXPECT_EQ(
      Lines(lines.begin() + 5, lines.end()),
      (Lines{"self-replace: 后台自检不会再自动安装这份 v134", "self-replace: 用旧版本重启服务",
             "self-replace: ✅ 服务已用旧版本恢复", "self-replace: 完成"}));
  EXPECT_EQ(
      readFile(offer).value_or(""),
      R"({"address":"https://localhost/dl/Quorvex.exe","reported":"134","state":"rolledBack","version":"134"})");
}

TEST_F(SelfReplace, NewBuildThatDoesNotStartWithoutAnOldOne) {
  put(own_, "broken");
  install(false);
  run(target_.string());
  auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "self-replace: 没有 .old 可回滚, 新版本留在原处");
  EXPECT_EQ(bytes(target_), buildBytes("broken"));
}

TEST_F(SelfReplace, FailedBackupOrSwapRestartsTheOldBuild) {
  // The backup's name taken by a directory: the installed build cannot be moved there.
  put(target_, "131");
  put(own_, "132");
  fs::create_directories(backup_ / "in the way");
  install(true);
  run(target_.string());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       begins(), "self-replace: 服务已停, 开始换文件",
                       "self-replace: ❌ 备份旧 exe 失败(Is a directory) —— 保持原样退出",
                       "self-replace: 用旧版本重启服务", "self-replace: ✅ 服务已用旧版本恢复"}));
  EXPECT_EQ(version(), "131");
  EXPECT_EQ(bytes(target_), buildBytes("131"));
  EXPECT_EQ(bytes(own_), buildBytes("132"));

  // The new build gone before it could be moved into place: the backup goes back.
  fs::remove_all(backup_);
  fs::remove(updateLogPath());
  fs::remove(own_);
  run(target_.string());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       begins(), "self-replace: 服务已停, 开始换文件",
                       "self-replace: ❌ 新 exe 就位失败(No such file or directory) —— 回滚 .old",
                       "self-replace: 用旧版本重启服务", "self-replace: ✅ 服务已用旧版本恢复"}));
  EXPECT_EQ(version(), "131");
  EXPECT_EQ(bytes(target_), buildBytes("131"));
  EXPECT_FALSE(fs::exists(backup_));
}

// A service whose stop outlasts the 30 s wait: the update gives up and leaves the files
// alone, and once the stop is over the service is started again instead of staying
// stopped for good. The service here is a script that takes two seconds to stop, and the
// 30 s wait is cut to one second by the waits the replacement is given.
TEST_F(SelfReplace, AStopLongerThanTheWaitEndsWithTheServiceStartedAgain) {
  const fs::path started = dir_ / "starts";
  const std::string slowStopper = strf(
      "#!/bin/sh\n"
      "d='%s'\n"
      "echo run >> '%s'\n"
      "echo 4 > \"$d/state\"\n"
      "trap 'echo 3 > \"$d/state\"; sleep 2; exit 0' TERM\n"
      "while :; do sleep 0.1 & wait $!; done\n",
      (state_.path() / "services" / kServiceName).string(), started.string());
  ASSERT_TRUE(writeProgramFile(target_, slowStopper));
  put(own_, "132");
  install(false);
  auto scm = ServiceManager::connect();
  ASSERT_TRUE(scm.ok());
  auto svc = scm.value().open(kServiceName);
  ASSERT_TRUE(svc.ok() && svc.value().start().ok());

  int stopPolls = 0;
  runSelfReplaceFrom(own_, target_.string(), [&](milliseconds d) {
    if (d != milliseconds(300)) return;
    std::this_thread::sleep_for(++stopPolls <= 100 ? milliseconds(10) : d);
  });
  EXPECT_EQ(log(), (Lines{begins(), "self-replace: 服务 30 秒内没停下 —— 放弃替换(保持原样)",
                          "self-replace: 用旧版本重启服务", "self-replace: ✅ 服务已用旧版本恢复"}));
  EXPECT_EQ(bytes(started), "run\nrun\n") << "started again once stopped";
  EXPECT_EQ(bytes(target_), slowStopper);
  EXPECT_EQ(bytes(own_), buildBytes("132"));
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(SelfReplace, GivesUpWithoutTouchingAnything) {
  put(target_, "131");
  put(own_, "132");
  run(target_.string());  // nothing installed
  EXPECT_EQ(log(), (std::vector<std::string>{
                       begins(),
                       "self-replace: 打开服务 Quorvex 失败(The specified service does not "
                       "exist as an installed service.) —— 放弃替换"}));

  fs::remove(updateLogPath());
  auto blocker = state_ / "a file";
  ASSERT_TRUE(writeFileAtomic(blocker, "", false));
  setEnv("WINSIM_STATE", pathToUtf8(blocker / "state"));
  run(target_.string());
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("self-replace: 连服务管理器失败(OpenSCManager: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(") —— 不明环境, 放弃替换"), std::string::npos) << lines[1];
  EXPECT_EQ(bytes(target_), buildBytes("131"));
  EXPECT_EQ(bytes(own_), buildBytes("132"));

  // Without a target only the usage line, and nothing logged.
  fs::remove(updateLogPath());
  for (const char* arg : {"", "\"\"", "\"  \"", " "}) {
    testing::internal::CaptureStdout();
    run(arg);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "用法: Quorvex.exe --self-replace <目标exe路径>\n");
  }
  EXPECT_FALSE(fs::exists(updateLogPath()));
}

}  // namespace
}  // namespace qvx
