// Quorvex.exe under Wine's service manager, driven from Linux: registered through the
// agent's own service-manager code (scm_tool.exe), started, asked over TCP, interrogated,
// stopped and deleted; and stopped while its warm-up waits for a hung PowerShell. Runs
// when the Windows build is given in QVX_WIN_BUILD_DIR.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "control/server.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/net.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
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

  // Where a Windows path of the prefix is on Linux.
  fs::path unixPath(const std::string& windowsPath) {
    auto r = wine({"winepath", "-u", windowsPath});
    EXPECT_EQ(r.exitCode, 0) << windowsPath << ": " << r.err;
    return std::string(trimSpace(r.out));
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
    dataDirs.push_back(unixPath(dir) / "Quorvex");
    ASSERT_FALSE(HasFailure());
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

// The files under a directory, to be put back as they were: what was added is removed,
// what was changed or removed is written again.
class DirectorySnapshot {
 public:
  explicit DirectorySnapshot(fs::path dir) : dir_(std::move(dir)) {
    existed_ = fs::is_directory(dir_);
    if (!existed_) return;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file())
        files_[e.path()] = platform::readFile(e.path()).value_or("");
      else
        kept_.push_back(e.path());
  }

  void restore() const {
    std::error_code ec;
    if (!existed_) {
      fs::remove_all(dir_, ec);
      return;
    }
    std::vector<fs::path> added;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (!files_.count(it->path()) &&
          std::find(kept_.begin(), kept_.end(), it->path()) == kept_.end())
        added.push_back(it->path());
    for (const auto& p : added) fs::remove_all(p, ec);
    for (const auto& [path, content] : files_) {
      if (platform::readFile(path) != content) {
        EXPECT_TRUE(platform::writeFileAtomic(path, content, false)) << path;
      }
    }
  }

 private:
  fs::path dir_;
  bool existed_ = false;
  std::map<fs::path, std::string> files_;
  std::vector<fs::path> kept_;
};

// A stop through Wine's service manager while the warm-up waits for winsim's
// powershell.exe, told to hang: the service reports stopped at once and the hung process
// is gone.
//
// The service does not get the test's environment. Wine's services.exe starts every
// service with the environment it made for its first one (HKCU\Environment and the
// machine's Session Manager\Environment as they were then; WINEDLLOVERRIDES from
// services.exe's own), so neither WINSIM_STATE nor a value the test puts in the registry
// reaches it. winsim keeps its state in <temp>\winsim then, the same directory as for a
// console program of the prefix: the test tells winsim there to hang, and puts that
// directory and the service's data directory back as they were (nothing else may run
// beside it). No DLL override is needed: Wine loads a program in a folder below system32,
// such as WindowsPowerShell\v1.0\powershell.exe, from its file before its builtin.
class WineServiceStop : public WineService {
 protected:
  void SetUp() override {
    WineService::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto temp = wine({"cmd", "/c", "echo", "%TMP%"});
    ASSERT_EQ(temp.exitCode, 0) << temp.err;
    winsimState_ = unixPath(std::string(trimSpace(temp.out))) / "winsim";
    dataDir_ = unixPath("C:\\users\\Public") / "Quorvex";
    powershell_ = unixPath("C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(fs::exists(powershell_)) << powershell_;
    savedState_.emplace(winsimState_);
    savedData_.emplace(dataDir_);
  }

  void TearDown() override {
    if (powershell_.empty()) return;  // skipped, or no prefix to put back
    if (registered_) {
      (void)scm({"stop", name_});
      (void)scm({"delete", name_});
    }
    // Left only when the stop did not end them: a service that never stops, and a tool
    // that would sleep out its ten minutes, in the prefix the other tests use.
    for (const auto& exe : {agent_, powershell_})
      for (int pid : test::processesMapping(exe)) ::kill(pid, SIGKILL);
    if (savedState_) savedState_->restore();
    if (savedData_) savedData_->restore();
  }

  // winsim on the state directory of the service's tools.
  void winsim(const std::vector<std::string>& args) {
    platform::ProcessSpec launch{"env", {"WINSIM_STATE=" + winsimState_.string(), QVX_WINSIM_EXE}};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.timeout = seconds(30);
    auto r = platform::runProcess(launch);
    EXPECT_EQ(r.exitCode, 0) << "winsim failed: " << r.out;
  }

  // Waits until the hanging tool runs: only then does a stop have something to end.
  bool toolHangs() const {
    for (int i = 0; i < 400; ++i) {
      if (!test::processesMapping(powershell_).empty()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  bool toolGone() const {
    for (int i = 0; i < 40; ++i) {
      if (test::processesMapping(powershell_).empty()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  test::TempDir tmp_;
  fs::path agent_ = tmp_ / "Quorvex.exe";
  fs::path winsimState_, dataDir_, powershell_;
  std::optional<DirectorySnapshot> savedState_, savedData_;
  std::string name_ = "QuorvexStop" + std::to_string(std::random_device{}() % 100000);
  bool registered_ = false;
};

TEST_F(WineServiceStop, StopEndsTheWarmUpsHungPowerShellAtOnce) {
  const int port = test::freePort();
  fs::create_directories(dataDir_);
  ASSERT_TRUE(platform::writeFileAtomic(
      dataDir_ / "config.json", strf(R"({"port":%d,"token":"wine-stop-%s"})", port, randHex(4)),
      false));
  // The warm-up's first PowerShell run never answers.
  winsim({"misbehave", "hang", "powershell", "600", "all"});

  fs::copy_file(winBuild_ + "/Quorvex.exe", agent_);
  ASSERT_EQ(scm({"create", name_, windowsPath(agent_), "--service", std::to_string(port)}), "ok");
  registered_ = true;
  ASSERT_EQ(scm({"start", name_}), "ok");
  ASSERT_TRUE(waitForState(name_, "4")) << "running";
  ASSERT_TRUE(toolHangs()) << "winsim's powershell.exe hangs in the warm-up";

  // Polled well past the agent's own 12 s limit on the tool, so that a stop which waited
  // for the tool shows how long it took.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(scm({"stop", name_}), "ok");
  const bool stopped = waitForState(name_, "1");
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("stop_ms", std::to_string(took.count()));
  EXPECT_TRUE(stopped) << "no stop reported " << took.count() << " ms after it was asked for";
  EXPECT_LT(took, seconds(2)) << "stopped after " << took.count() << " ms";
  EXPECT_TRUE(toolGone()) << "the hung powershell.exe still runs";
  EXPECT_EQ(scm({"delete", name_}), "ok");
  registered_ = false;
}

}  // namespace
}  // namespace qvx
