// The PowerShell runner against a scriptable stand-in for powershell.
#include <gtest/gtest.h>

#include <thread>

#include "exec/powershell.h"
#include "platform/env.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PowerShellDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnvPath();
    platform::setEnv("PSDOUBLE_DIR", dir_.path().string());
  }
  void setEnvPath() {
    std::string path = platform::getEnv("PATH").value_or("");
    platform::setEnv("PATH", std::string(QVX_PSDOUBLE_BIN) + ":" + path);
  }
  void respond(const Json& response) {
    ASSERT_TRUE(
        platform::writeFileAtomic(dir_.path() / "response.json", dumpCompact(response), false));
  }
  std::vector<Json> calls() {
    std::vector<Json> out;
    for (const auto& line :
         splitAll(platform::readFile(dir_.path() / "calls.jsonl").value_or(""), '\n'))
      if (!line.empty()) out.push_back(parseJson(line).value());
    return out;
  }
  bool resultFilesGone() {
    for (const char* f : {"psout.tmp", "psout.tmp.run", "psout.tmp.err"})
      if (std::filesystem::exists(scope_.dataDir() / f)) return false;
    return true;
  }

  test::TempDir dir_;
  test::DataDirScope scope_;
};

TEST_F(PowerShellDouble, ArgumentVectorIsExact) {
  respond({{"stdout", "ok\n"}});
  std::string script = "Remove-NetFirewallRule -DisplayName 'a''b $x `y' \"q\"";
  auto r = psT(script, seconds(10));
  EXPECT_EQ(r.text, "ok\n");
  EXPECT_FALSE(r.failed());
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], Json::array({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                               std::string(kPsPrefix) + script}));
}

TEST_F(PowerShellDouble, OutputAndErrorStreams) {
  respond({{"stdout", "\n"}, {"stderr", "ignored"}});
  EXPECT_EQ(psT("x", seconds(10)).text, "\n") << "a lone line feed is output";
  respond({{"stderr", "  boom: denied \r\n"}, {"exit", 1}});
  auto r = psT("x", seconds(10));
  EXPECT_EQ(r.text, "boom: denied");
  EXPECT_EQ(r.error, "exit status 1");
  respond({{"stdout", "partial"}, {"exit", 2}});
  r = psT("x", seconds(10));
  EXPECT_EQ(r.text, "partial");
  EXPECT_EQ(r.error, "exit status 2");
  EXPECT_EQ(psMust("x"), "partial");
}

TEST_F(PowerShellDouble, TimeOutGivesEmptyTextAndTheMessage) {
  respond({{"stdout", "printed before the end"}, {"delayMs", 5000}});
  auto start = std::chrono::steady_clock::now();
  auto r = psT("x", seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.error, "PowerShell 执行超时(1s, 可能被安全软件拦截)");
}

TEST_F(PowerShellDouble, MissingPowerShell) {
  platform::setEnv("PATH", "/nonexistent");
  auto r = psT("x", seconds(5));
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.failed());
}

TEST_F(PowerShellDouble, OutFileSuccessReturnsTheFileUntouched) {
  respond(
      {{"writeMarker", true}, {"writeOut", " line1\nline2\n"}, {"stdout", "noise"}, {"exit", 1}});
  auto r = psOutFile("$out = 'x'", seconds(10));
  EXPECT_EQ(r.text, " line1\nline2\n");
  EXPECT_FALSE(r.failed()) << "a failure after $out was written still succeeds";
  EXPECT_TRUE(resultFilesGone());
  std::string sent = calls()[0][4];
  EXPECT_NE(sent.find("$out = 'x'\ntry { [System.IO.File]::WriteAllText('"), std::string::npos);
}

TEST_F(PowerShellDouble, OutFileDiagnostics) {
  struct Case {
    Json response;
    std::string error;
  } cases[] = {
      {{{"stdout", " partial \n"}, {"exit", 1}},
       "run-marker=缺失(脚本没跑到尾部) | stdout: partial | ERR: exit status 1"},
      {{{"writeMarker", true}, {"writeOut", ""}}, "run-marker=ok"},
      {Json::object(), "run-marker=缺失(脚本没跑到尾部)"},
  };
  for (const auto& c : cases) {
    respond(c.response);
    auto r = psOutFile("$x = 1", seconds(10));
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(std::filesystem::exists(scope_.dataDir() / "psout.tmp.run"));
  }
  respond({{"delayMs", 4000}, {"writeMarker", true}, {"writeOut", "late"}});
  auto r = psOutFile("$x = 1", seconds(1));
  EXPECT_EQ(r.error,
            "run-marker=缺失(脚本没跑到尾部) | ERR: PowerShell 执行超时(1s, 可能被安全软件拦截)");
}

TEST_F(PowerShellDouble, OverlappingOutFileCallsKeepTheirOwnResults) {
  respond({{"delayMs", 300}, {"writeMarker", true}, {"writeOut", "@script"}});
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(
        [&, i] { results[i] = psOutFile("$out = " + std::to_string(i), seconds(20)).text; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], "$out = " + std::to_string(i));
}

TEST_F(PowerShellDouble, NetSecurityIsProbedOnceForConcurrentCallers) {
  respond({{"stdout", "Yes\r\n"}, {"delayMs", 300}});
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { yes += hasNetSecurity(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 8);
  respond({{"stdout", "no"}});
  EXPECT_TRUE(hasNetSecurity()) << "the answer is kept for the process";
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], Json::array({"-NoProfile", "-Command", std::string(kNetSecurityProbe)}));
}

}  // namespace
}  // namespace qvx
