// Self-update up to the start of the replacement process, against a real HTTPS server on
// loopback with a test CA and builds signed with a test key: what is downloaded, what is
// refused, what reaches the disk, what is started and what the update log says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "platform/files.h"
#include "settings/version.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/update_log_lines.h"
#include "support/update_signer.h"
#include "update/fetch.h"
#include "update/self_update.h"
#include "update/signature.h"
#include "update/update_log.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class UpdateFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::HttpsTestServer();
    signer_ = new test::UpdateSigner();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete signer_;
  }

  void SetUp() override {
    server_->setRoutes(Json::object());
    fs::create_directories(installDir());
    ctx_.origin = server_->origin();
    ctx_.key = parseUpdateKey(signer_->publicKeyText());
    ASSERT_TRUE(ctx_.key.ok()) << ctx_.key.error();
    ctx_.target = installDir() / "Quorvex";
    requestsBefore_ = server_->requests().size();
  }

  fs::path installDir() const { return data_.programData() / "with blank"; }
  fs::path updateExe() const { return installDir() / "Quorvex.update.exe"; }
  std::string url(const std::string& target) const { return server_->origin() + target; }

  // Serves bytes at target and a signature text at target + ".sig".
  void publish(Json& routes, const std::string& target, const std::string& bytes,
               const std::string& sig) const {
    auto file = files_ / ("body" + std::to_string(routes.size()));
    ASSERT_TRUE(platform::writeFileAtomic(file, bytes, false));
    routes[target] = {{"bodyFile", file.string()}};
    routes[target + ".sig"] = {{"body", sig}};
  }

  std::vector<std::string> newRequests() const {
    auto all = server_->requests();
    return {all.begin() + static_cast<long>(requestsBefore_), all.end()};
  }

  std::vector<std::string> logLines() const { return test::updateLogMessages(updateLogPath()); }

  static test::HttpsTestServer* server_;
  static test::UpdateSigner* signer_;
  test::TrustScope trust_{server_->caPem()};
  test::DataDirScope data_;
  test::TempDir files_;
  UpdateContext ctx_{"", Error{"no key yet"}, {}, false};
  size_t requestsBefore_ = 0;
};
test::HttpsTestServer* UpdateFlow::server_ = nullptr;
test::UpdateSigner* UpdateFlow::signer_ = nullptr;

TEST_F(UpdateFlow, VerifiedBuildIsWrittenProbedAndStartedAsReplacement) {
  const auto record = files_ / "replacement-started";
  const std::string build = test::fakeBuild("132", record);
  Json routes;
  publish(routes, "/dl/Quorvex.exe", build, signer_->signHex(build));
  server_->setRoutes(routes);

  auto result = doSelfUpdate(ctx_, "", "", kByCommand);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(
      dumpCompact(result.value()),
      R"({"newVersion":"132","note":"验签通过, 服务即将自动重启完成替换","oldVersion":"131","started":true})");
  EXPECT_EQ(newRequests(), (std::vector<std::string>{"/dl/Quorvex.exe", "/dl/Quorvex.exe.sig"}));
  EXPECT_EQ(platform::readFile(updateExe()).value_or(""), build);
  struct stat st {};
  ASSERT_EQ(::stat(updateExe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The replacement runs detached, with the target and in the target's directory.
  std::string started;
  for (int i = 0; i < 500 && started.empty(); ++i) {
    started = platform::readFile(record).value_or("");
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(started,
            "--self-replace\n" + ctx_.target.string() + "\n" + installDir().string() + "\n");
  EXPECT_EQ(logLines(), std::vector<std::string>{"客户端指令: v131 → v132 已验签就位(" +
                                                 updateExe().string() + "), 服务即将自动重启"});
}

TEST_F(UpdateFlow, RefusedUpdatesWriteNothingAndAreLogged) {
  const std::string build = test::fakeBuild("132");
  const std::string sig = signer_->signHex(build);
  const std::string raw = fromHex(sig).value();
  Json routes;
  publish(routes, "/dl/good.exe", build, sig);
  publish(routes, "/dl/short.exe", build.substr(0, 65535),
          signer_->signHex(build.substr(0, 65535)));
  publish(routes, "/dl/tampered.exe", build + "x", sig);
  publish(routes, "/dl/cut-sig.exe", build, base64Encode(raw.substr(0, 255)));
  publish(routes, "/dl/other-key.exe", build, test::UpdateSigner().signHex(build));
  publish(routes, "/dl/nosig.exe", build, "");
  routes.erase("/dl/nosig.exe.sig");
  for (const char* version : {"100", "131", "131.0", ""}) {
    const std::string signedBuild = test::fakeBuild(version);
    publish(routes, strf("/dl/reports-%s.exe", version), signedBuild,
            signer_->signHex(signedBuild));
  }
  server_->setRoutes(routes);

  struct Case {
    std::string address, want;
  } cases[] = {
      {"http" + url("/dl/good.exe").substr(5), "下载地址必须是 https://"},
      {"  ftp://example.com/x.exe", "下载地址必须是 https://"},
      {url("/dl/missing.exe"), "下载 exe 失败: HTTP 404: " + url("/dl/missing.exe")},
      {url("/dl/short.exe"), "下载的文件异常(仅 65535 字节)"},
      {url("/dl/nosig.exe"), "下载签名失败: HTTP 404: " + url("/dl/nosig.exe.sig")},
      {url("/dl/tampered.exe"), "验签失败, 拒绝更新: 签名校验不通过(文件可能被篡改或不匹配)"},
      {url("/dl/other-key.exe"), "验签失败, 拒绝更新: 签名校验不通过(文件可能被篡改或不匹配)"},
      {url("/dl/cut-sig.exe"), "验签失败, 拒绝更新: 签名长度不对(255 字节, 应为 256)"},
      // Signed, but by its own word no newer than the running build (the hint says 132).
      {url("/dl/reports-100.exe"), "下载的新文件自报 v100, 不比当前 v131 新, 拒绝更新"},
      {url("/dl/reports-131.exe"), "下载的新文件自报 v131, 不比当前 v131 新, 拒绝更新"},
      {url("/dl/reports-131.0.exe"), "下载的新文件自报 v131.0, 不比当前 v131 新, 拒绝更新"},
      {url("/dl/reports-.exe"), "下载的新文件报不出版本号, 拒绝更新"},
  };
  for (const auto& c : cases) {
    auto r = doSelfUpdate(ctx_, c.address, "132", kByCommand);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error(), c.want) << c.address;
    EXPECT_FALSE(fs::exists(updateExe())) << c.address;
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "客户端指令: 更新中止(保持 v131 原样): " + c.want);
  }

  // A build this key cannot check (here: a build made without a key) refuses everything.
  UpdateContext keyless = ctx_;
  keyless.key = parseUpdateKey("");
  auto r = doSelfUpdate(keyless, url("/dl/good.exe"), "", kByCommand);
  EXPECT_EQ(r.error().rfind("验签失败, 拒绝更新: 内嵌公钥解析失败: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(updateExe()));

  // Where the verified file cannot be written.
  UpdateContext nowhere = ctx_;
  nowhere.target = installDir() / "missing" / "Quorvex";
  r = doSelfUpdate(nowhere, url("/dl/good.exe"), "", kByCommand);
  EXPECT_EQ(r.error(), "写临时文件失败(" +
                           (installDir() / "missing" / "Quorvex.update.exe").string() +
                           "): No such file or directory");

  // The legacy build refuses before asking anyone.
  size_t asked = server_->requests().size();
  UpdateContext legacy = ctx_;
  legacy.legacy = true;
  EXPECT_EQ(doSelfUpdate(legacy, url("/dl/good.exe"), "", kByCommand).error(),
            "本版本(老机兼容版)已关闭在线更新, 避免更新到新编译器包后系统起不来");
  EXPECT_EQ(server_->requests().size(), asked);
}

TEST_F(UpdateFlow, SizeLimitsAndTheTimeLimit) {
  const std::string smallest = test::fakeBuild("132", {}, 65536);
  Json routes;
  publish(routes, "/dl/Quorvex.exe", smallest, signer_->signHex(smallest));
  routes["/big"] = {{"body", std::string(5000, 'b')}};
  routes["/stall"] = {{"stall", true}};
  server_->setRoutes(routes);
  auto prepared = prepareSelfUpdate(ctx_, "", "");
  ASSERT_TRUE(prepared.ok()) << "65,536 bytes pass: " << prepared.error();

  // A longer body comes back cut after limit + 1 bytes, for the caller's checks to fail on.
  auto cut = fetchUpdateBytes(url("/big"), 1000, seconds(0));
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut.value().size(), 1001u);

  auto start = std::chrono::steady_clock::now();
  auto stalled = fetchUpdateBytes(url("/stall"), 1000, seconds(2));
  EXPECT_FALSE(stalled.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10)) << "cut by the time limit";
}

TEST_F(UpdateFlow, VersionOfTheNewFile) {
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = files_ / name;
    EXPECT_TRUE(platform::writeProgramFile(p, "#!/bin/sh\n" + body + "\n"));
    return p;
  };
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo 132", "132"},
      {"printf ' v1.2.3-beta \\r\\nsecond line'", "v1.2.3-beta"},
      {"echo 12345678901234567", ""},  // 17 bytes
      {"echo 1234567890123456", "1234567890123456"},
      {"echo 132 >&2", "132"},  // standard error counts too
      {"true", ""},
      {"echo 132; exit 3", ""},
      {"read x; echo \"[$x]\"", "[]"},  // standard input is empty
  };
  int i = 0;
  for (const auto& c : cases)
    EXPECT_EQ(probeExeVersion(script("probe" + std::to_string(i++), c.body)), c.want) << c.body;
  EXPECT_EQ(probeExeVersion(files_ / "does-not-exist"), "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probeExeVersion(script("hangs", "sleep 30; echo 132")), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10)) << "6 s limit";

  // Without a version of its own the hint names the new build, else "?".
  const std::string silent = test::fakeBuild("");
  Json routes;
  publish(routes, "/dl/Quorvex.exe", silent, signer_->signHex(silent));
  server_->setRoutes(routes);
  EXPECT_EQ(prepareSelfUpdate(ctx_, "", " 140 ").value().version, "140");
  EXPECT_EQ(prepareSelfUpdate(ctx_, "", "").value().version, "?");
}

TEST_F(UpdateFlow, BackgroundCheck) {
  const std::string build = test::fakeBuild("132");
  const std::string doc = "/dl/quorvex-version.json";
  Json published;
  publish(published, "/dl/Quorvex.exe", build, signer_->signHex(build));
  publish(published, "/dl/other.exe", build, signer_->signHex(build));
  publish(published, "/dl/bad.exe", build, signer_->signHex(build + "x"));
  struct Case {
    std::string name;
    Json docRoute;
    std::vector<std::string> requests, log;
  } cases[] = {
      {"same version", {{"body", R"({"version":"131.0","url":"https://x/y"})"}}, {doc}, {}},
      {"older", {{"body", R"({"version":"130.9"})"}}, {doc}, {}},
      {"letters only", {{"body", R"({"version":"abc"})"}}, {doc}, {}},
      {"blank", {{"body", R"({"version":"  ","note":"n"})"}}, {doc}, {}},
      {"unreachable",
       {{"status", 404}},
       {doc},
       {"自检: 拉版本信息失败(保持原样): HTTP 404: " + url(doc)}},
      {"unreadable",
       {{"body", R"({"version":132})"}},
       {doc},
       {"自检: 拉版本信息失败(保持原样): 版本信息格式不对: \"version\" is a JSON number, not "
        "text"}},
      {"newer, plain http address ignored",
       {{"body", R"({"version":"v132","url":"http://127.0.0.1/dl/other.exe","note":"修复"})"}},
       {doc, "/dl/Quorvex.exe", "/dl/Quorvex.exe.sig"},
       // The document's text goes into the line as it stands.
       {"自检: 发现新版 vv132 (当前 v131): 修复",
        "后台自检: v131 → v132 已验签就位(" + updateExe().string() + "), 服务即将自动重启"}},
      {"newer at its own address",
       {{"body", R"({"version":"132","url":" )" + url("/dl/other.exe") + R"( "})"}},
       {doc, "/dl/other.exe", "/dl/other.exe.sig"},
       {"自检: 发现新版 v132 (当前 v131)",
        "后台自检: v131 → v132 已验签就位(" + updateExe().string() + "), 服务即将自动重启"}},
      {"newer but badly signed",
       {{"body", R"({"version":"133","url":")" + url("/dl/bad.exe") + R"("})"}},
       {doc, "/dl/bad.exe", "/dl/bad.exe.sig"},
       {"自检: 发现新版 v133 (当前 v131)",
        "后台自检: 更新中止(保持 v131 原样): 验签失败, 拒绝更新: "
        "签名校验不通过(文件可能被篡改或不匹配)",
        "自检: 自动更新失败, 保持原样等下轮"}},
  };
  for (const auto& c : cases) {
    fs::remove(updateLogPath());
    fs::remove(updateExe());
    Json routes = published;
    routes[doc] = c.docRoute;
    server_->setRoutes(routes);
    size_t before = server_->requests().size();
    selfCheckOnce(ctx_);
    auto all = server_->requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.requests)
        << c.name;
    EXPECT_EQ(logLines(), c.log) << c.name;
  }
}

// A version document that names a newer version while its address serves the running
// build or an older one: the build says what it is, it is discarded and logged once, and
// neither the next checks nor those after a restart download it again. Another address
// or another version is a new offer; a build that says it is newer is installed.
TEST_F(UpdateFlow, BackgroundCheckInstallsOnlyABuildThatSaysItIsNewer) {
  const std::string doc = "/dl/quorvex-version.json";
  const auto record = files_ / "replacement-started";
  const std::string same = test::fakeBuild("131"), older = test::fakeBuild("130"),
                    silent = test::fakeBuild(""), newer = test::fakeBuild("133", record);
  Json routes;
  publish(routes, "/dl/Quorvex.exe", same, signer_->signHex(same));
  publish(routes, "/dl/older.exe", older, signer_->signHex(older));
  publish(routes, "/dl/silent.exe", silent, signer_->signHex(silent));
  publish(routes, "/dl/newer.exe", newer, signer_->signHex(newer));
  auto offer = [&](const std::string& body) {
    routes[doc] = {{"body", body}};
    server_->setRoutes(routes);
  };
  auto check = [&] {
    size_t before = server_->requests().size();
    selfCheckOnce(ctx_);
    auto all = server_->requests();
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  const std::string discarded =
      "后台自检: 下载的新文件自报 v131, 不比当前 v131 新(版本信息写的是 v132) —— 已丢弃, "
      "同一版本信息不再下载";

  offer(R"({"version":"132"})");
  EXPECT_EQ(check(), (std::vector<std::string>{doc, "/dl/Quorvex.exe", "/dl/Quorvex.exe.sig"}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"自检: 发现新版 v132 (当前 v131)", discarded}));
  EXPECT_FALSE(fs::exists(updateExe())) << "nothing started, nothing left";

  // The loop's next checks, and the first check of a restarted agent (a new loop).
  data_.writeConfig(R"({"selfUpdateHours":1})");
  for (int restart = 0; restart < 2; ++restart) {
    size_t before = server_->requests().size();
    int pauses = 0;
    std::stop_source stop;
    runSelfUpdateLoop(
        stop.get_token(), false, [&] { return ctx_; },
        [&](std::stop_token, std::chrono::seconds) { return ++pauses < 3; });
    EXPECT_EQ(server_->requests().size() - before, 2u) << "two checks, the document only";
  }
  EXPECT_EQ(logLines(), (std::vector<std::string>{"自检: 发现新版 v132 (当前 v131)", discarded}))
      << "logged once";

  // The same version at another address is another offer: an older build, discarded too.
  fs::remove(updateLogPath());
  offer(R"({"version":"132","url":")" + url("/dl/older.exe") + R"("})");
  EXPECT_EQ(check(), (std::vector<std::string>{doc, "/dl/older.exe", "/dl/older.exe.sig"}));
  EXPECT_EQ(check(), std::vector<std::string>{doc});
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "自检: 发现新版 v132 (当前 v131)",
                "后台自检: 下载的新文件自报 v130, 不比当前 v131 新(版本信息写的是 v132) —— 已丢弃, "
                "同一版本信息不再下载"}));

  // A build that cannot tell its version is not installed either, but tried again at the
  // next check: a probe can fail for reasons of the moment.
  fs::remove(updateLogPath());
  offer(R"({"version":"133","url":")" + url("/dl/silent.exe") + R"("})");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(check(), (std::vector<std::string>{doc, "/dl/silent.exe", "/dl/silent.exe.sig"}));
  const std::vector<std::string> once{"自检: 发现新版 v133 (当前 v131)",
                                      "后台自检: 下载的新文件报不出版本号 —— 已丢弃, 下轮再试"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(logLines(), twice);
  EXPECT_FALSE(fs::exists(updateExe()));

  // A newer offer whose build says it is newer is installed.
  fs::remove(updateLogPath());
  offer(R"({"version":"133","url":")" + url("/dl/newer.exe") + R"("})");
  EXPECT_EQ(check(), (std::vector<std::string>{doc, "/dl/newer.exe", "/dl/newer.exe.sig"}));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"自检: 发现新版 v133 (当前 v131)",
                                      "后台自检: v131 → v133 已验签就位(" + updateExe().string() +
                                          "), 服务即将自动重启"}));
  std::string started;
  for (int i = 0; i < 500 && started.empty(); ++i) {
    started = platform::readFile(record).value_or("");
    if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(started.rfind("--self-replace\n", 0), 0u) << started;
}

// An offer whose build was rolled back by its replacement process (it did not keep
// running) is passed by without a download; a newer one is taken.
TEST_F(UpdateFlow, BackgroundCheckPassesByAnOfferThatWasRolledBack) {
  const std::string doc = "/dl/quorvex-version.json";
  const std::string build = test::fakeBuild("134");
  Json routes;
  publish(routes, "/dl/Quorvex.exe", build, signer_->signHex(build));
  routes[doc] = {{"body", R"({"version":"134"})"}};
  server_->setRoutes(routes);
  fs::create_directories(data_.dataDir());
  ASSERT_TRUE(
      platform::writeFileAtomic(data_.dataDir() / "update-offer.json",
                                R"({"address":")" + url("/dl/Quorvex.exe") +
                                    R"(","reported":"134","state":"rolledBack","version":"134"})",
                                false));
  selfCheckOnce(ctx_);
  EXPECT_EQ(newRequests(), std::vector<std::string>{doc});
  EXPECT_TRUE(logLines().empty());

  routes[doc] = {{"body", R"({"version":"135"})"}};
  server_->setRoutes(routes);
  selfCheckOnce(ctx_);
  auto asked = newRequests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/dl/Quorvex.exe"), 1) << "a new offer";
}

TEST_F(UpdateFlow, LoopWaitsChecksAndStops) {
  server_->setRoutes({{"/dl/quorvex-version.json", {{"body", R"({"version":"131"})"}}}});
  std::vector<long long> pauses;
  // Pauses return at once; the action of each (by its number) runs first.
  int contexts = 0;  // the context (the key parsed) is made only when a check is due
  auto run = [&](UpdateContext ctx, std::map<size_t, std::function<bool()>> actions) {
    pauses.clear();
    contexts = 0;
    std::stop_source stop;
    runSelfUpdateLoop(
        stop.get_token(), ctx.legacy,
        [&] {
          ++contexts;
          return ctx;
        },
        [&](std::stop_token, std::chrono::seconds d) {
          pauses.push_back(d.count());
          auto it = actions.find(pauses.size());
          return it == actions.end() || it->second();
        });
  };
  auto stopHere = [] { return false; };
  auto checks = [&] { return server_->requests().size() - requestsBefore_; };

  UpdateContext legacy = ctx_;
  legacy.legacy = true;
  run(legacy, {});
  EXPECT_TRUE(pauses.empty()) << "a legacy build never checks";

  data_.writeConfig(R"({"selfUpdateHours":0})");
  run(ctx_, {{4, stopHere}});
  EXPECT_EQ(pauses, (std::vector<long long>{120, 900, 900, 900}));
  EXPECT_EQ(checks(), 0u) << "off: the setting is looked at, nothing is asked";
  EXPECT_EQ(contexts, 0);

  // Switched on during a wait: the next wake-up checks, then waits the period.
  run(ctx_, {{2,
              [&] {
                data_.writeConfig(R"({"selfUpdateHours":6})");
                return true;
              }},
             {3, stopHere}});
  EXPECT_EQ(pauses, (std::vector<long long>{120, 900, 6 * 3600}));
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(contexts, 1);

  // Stopped during the first wait: nothing else happens.
  run(ctx_, {{1, stopHere}});
  EXPECT_EQ(pauses, (std::vector<long long>{120}));
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(contexts, 0);
}

TEST(UpdatePause, RealLoopEndsPromptlyOnStop) {
  std::stop_source stop;
  std::thread loop([&] { selfUpdateLoop(stop.get_token()); });
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace qvx
