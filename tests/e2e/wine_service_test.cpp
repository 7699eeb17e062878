// Quorvex.exe under Wine's service manager, driven from Linux: registered through the
// agent's own service-manager code (scm_tool.exe), started, asked over TCP, interrogated,
// stopped and deleted. Runs when the Windows build is given in QVX_WIN_BUILD_DIR.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "control/server.h"
#include "control/tcp_exchange.h"
#include "core/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("QVX_WIN_BUILD_DIR");
    const char* run = std::getenv("QVX_WINE_RUN");
    if (!dir || !run) GTEST_SKIP() << "no Windows build given";
    winBuild_ = dir;
    wineRun_ = run;
  }

  platform::ProcessResult wine(std::vector<std::string> args, seconds limit = seconds(60)) {
    platform::ProcessSpec launch{wineRun_, std::move(args)};
    launch.timeout = limit;
    launch.mergeStderr = false;
    return platform::runProcess(launch);
  }

  std::string scm(const std::vector<std::string>& args) {
    std::vector<std::string> all{winBuild_ + "/tests/scm_tool.exe"};
    all.insert(all.end(), args.begin(), args.end());
    return std::string(trimSpace(wine(all).out));
  }

  bool waitForState(const std::string& name, const std::string& state) {
    for (int i = 0; i < 150; ++i) {
      if (scm({"query", name}) == state) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  static std::string windowsPath(const std::filesystem::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }

  std::string winBuild_, wineRun_;
};

TEST_F(WineService, RegisteredStartedAnsweringInterrogatedStoppedDeleted) {
  // A service reads its config.json from its own ProgramData, which under Wine is
  // C:\users\Public for services while programs see C:\ProgramData: write both.
  int port = test::freePort();
  const std::string token = "wine-svc-" + randHex(4);
  std::vector<std::filesystem::path> dataDirs;
  for (const char* dir : {"C:\\ProgramData", "C:\\users\\Public"}) {
    auto unix = wine({"winepath", "-u", dir});
    ASSERT_EQ(unix.exitCode, 0);
    dataDirs.push_back(std::filesystem::path(std::string(trimSpace(unix.out))) / "Quorvex");
    std::filesystem::create_directories(dataDirs.back());
    ASSERT_TRUE(platform::writeFileAtomic(
        dataDirs.back() / "config.json",
        strf(R"({"port":%d,"token":"%s","allowLegacyBW":false})", port, token), false));
  }

  test::TempDir tmp;
  auto exeDir = tmp.path() / "with blank";
  std::filesystem::create_directories(exeDir);
  std::filesystem::copy_file(winBuild_ + "/Quorvex.exe", exeDir / "Quorvex.exe");
  std::string exe = windowsPath(exeDir / "Quorvex.exe");
  std::string name = "QuorvexT" + std::to_string(std::random_device{}() % 100000);

  ASSERT_EQ(scm({"create", name, exe, "--service", std::to_string(port)}), "ok");
  EXPECT_EQ(scm({"cmdline", name}), "\"" + exe + "\" --service " + std::to_string(port));
  ASSERT_EQ(scm({"start", name}), "ok");
  ASSERT_TRUE(waitForState(name, "4")) << "running";

  auto ask = [&](const std::string& line) {
    auto r = tcpExchange(strf("127.0.0.1:%d", port), line, seconds(5), seconds(10));
    return r.ok() ? r.value() : "(failed: " + r.error() + ")";
  };
  EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n"),
            R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");
  Config cfg;
  cfg.token = token;
  std::string doc = ask("QVX1 " + bwPass(cfg) + "\n");
  EXPECT_EQ(doc.rfind("{\"interfaces\":[", 0), 0u) << doc;
  EXPECT_EQ(scm({"interrogate", name}), "4");

  ASSERT_EQ(scm({"stop", name}), "ok");
  EXPECT_TRUE(waitForState(name, "1")) << "stopped";
  EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n").rfind("(failed", 0), 0u);
  EXPECT_EQ(scm({"delete", name}), "ok");
  EXPECT_EQ(scm({"query", name}).rfind("error: OpenService: ", 0), 0u);
  for (const auto& d : dataDirs) std::filesystem::remove(d / "config.json");
}

TEST_F(WineService, ServiceSwitchOutsideTheManagerEndsAtOnceSilently) {
  auto start = std::chrono::steady_clock::now();
  auto r = wine({winBuild_ + "/Quorvex.exe", "--service"}, seconds(40));
  EXPECT_EQ(r.outcome, platform::ProcessOutcome::Exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

}  // namespace
}  // namespace qvx
