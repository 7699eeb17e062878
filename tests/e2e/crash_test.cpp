// Saves cut short by SIGKILL: the agent killed at random moments while it rewrites
// config.json (autoban.set), bans.json (fw.ban), rdp-limit.json (rdp.limit.set and
// .clear) and geo.cache (the auto-ban loop looking up the regions of new sources at a
// local region service). After every kill each file that exists must be a whole
// document of its shape.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "autoban/ban_store.h"
#include "control/request.h"
#include "e2e/agent.h"
#include "e2e/update_builds.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"
#include "util/format.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRounds = 8;
constexpr int kSourcesPerRound = 120;
constexpr int kKnownRegions = 4000;
constexpr const char* kRegion = "测试国";

// The failing sources of a round, each looked up at the region service once.
std::string source(int round, int i) {
  return strf("45.%d.%d.%d", round, i / 250, i % 250 + 1);
}

class KilledWhileSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    // Every failure bans (threshold 1) but for the region whitelist, which every source
    // matches: the loop asks each new source's region and saves geo.cache after each.
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s","autoBanEnabled":true,"threshold":1,)"
                            R"("banGeoWhitelist":["测试"]})",
                            port_, token_));
    Json routes = Json::object();
    for (int round = 0; round < kRounds; ++round)
      for (int i = 0; i < kSourcesPerRound; ++i)
        routes["/ipdb?ip=" + source(round, i)] = {
            {"status", 200},
            {"body",
             Json{{"code", 200}, {"data", {{"country", kRegion}, {"country_code", "ZZ"}}}}.dump()}};
    regions_.setRoutes(routes);
    test::pointBuildsAt(scope_.dataDir(), 0, regions_.port());
    // A store of some size, rewritten whole by every save.
    std::vector<BanEntry> bans;
    for (int i = 0; i < 500; ++i) bans.push_back({strf("192.0.2.%d", i % 250), 4'000'000'000 + i});
    ASSERT_TRUE(platform::writeFileAtomic(scope_.dataDir() / "bans.json", encodeBans(bans), false));
    // Regions found before, rewritten with every new one.
    std::string known;
    for (int i = 0; i < kKnownRegions; ++i)
      known += strf("46.0.%d.%d\t%s\n", i / 250, i % 250 + 1, kRegion);
    ASSERT_TRUE(platform::writeFileAtomic(scope_.dataDir() / "geo.cache", known, false));
  }

  // One signed request; the agent may be gone, so a failed exchange is no error here.
  // The last reply of each command is kept for the failure message.
  void call(const std::string& cmd, const std::string& args) {
    std::string line =
        encodeRequestLine(token_, cmd, systemClock().unixSeconds(), randHex(16), args);
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), line, seconds(2), seconds(30));
    if (!r.ok() || r.value().empty()) return;
    std::lock_guard lock(mu_);
    replies_[cmd] = r.value();
    ++answered_[cmd];
    answeredChanged_.notify_all();
  }

  // Waits until each command has been answered since the last reset (each has saved at
  // least once and is saving again); false after the time limit.
  bool waitAnswered(const std::vector<std::string>& cmds) {
    std::unique_lock lock(mu_);
    return answeredChanged_.wait_for(lock, seconds(60), [&] {
      for (const auto& c : cmds)
        if (answered_[c] == 0) return false;
      return true;
    });
  }
  void resetAnswered() {
    std::lock_guard lock(mu_);
    answered_.clear();
  }

  std::optional<Json> document(const char* name) {
    auto text = platform::readFile(scope_.dataDir() / name);
    if (!text) return std::nullopt;
    seen_.insert(name);
    auto doc = parseJson(*text);
    EXPECT_TRUE(doc.has_value()) << name << " is not whole JSON: " << *text;
    return doc ? doc : std::optional<Json>(Json());
  }

  // The entries of geo.cache, each "<source>\t<region>\n"; nullopt without the file.
  std::optional<int> geoEntries() {
    auto text = platform::readFile(scope_.dataDir() / "geo.cache");
    if (!text) return std::nullopt;
    int entries = 0;
    for (size_t at = 0; at < text->size();) {
      size_t end = text->find('\n', at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "geo.cache ends inside an entry: " << *text;
        break;
      }
      std::string line = text->substr(at, end - at);
      size_t tab = line.find('\t');
      EXPECT_TRUE(tab != std::string::npos && tab > 0 && line.substr(tab + 1) == kRegion)
          << "geo.cache entry: " << line;
      ++entries;
      at = end + 1;
    }
    return entries;
  }

  // Waits until geo.cache holds more entries than before (the loop is saving it).
  bool waitGeoGrowth(int before) {
    for (int i = 0; i < 600; ++i) {
      if (geoEntries().value_or(0) > before) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  static bool textList(const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
      if (!item.is_string()) return false;
    return true;
  }

  // Every file there is holds a whole document of its shape.
  void checkFiles() {
    if (auto config = document("config.json")) {
      ASSERT_TRUE(config->is_object()) << config->dump();
      EXPECT_EQ(config->value("port", 0), port_);
      EXPECT_EQ(config->value("token", ""), token_);
      const Json& list = config->value("banWhitelist", Json());
      EXPECT_TRUE(list.is_null() || textList(list)) << config->dump();
    }
    if (auto bans = document("bans.json")) {
      ASSERT_TRUE(bans->is_array()) << bans->dump();
      for (const auto& b : *bans)
        EXPECT_TRUE(b.is_object() && b["ip"].is_string() && b["until"].is_number_integer())
            << b.dump();
    }
    if (auto limit = document("rdp-limit.json")) {
      ASSERT_TRUE(limit->is_object()) << limit->dump();
      EXPECT_TRUE((*limit)["port"].is_number_integer()) << limit->dump();
      EXPECT_TRUE((*limit)["disabled"].is_null() || textList((*limit)["disabled"]))
          << limit->dump();
      if (limit->contains("ips")) {
        EXPECT_TRUE(textList((*limit)["ips"])) << limit->dump();
      }
    }
    // The agent only adds regions: a save never loses what an earlier one wrote.
    if (auto entries = geoEntries()) {
      seen_.insert("geo.cache");
      EXPECT_GE(*entries, geoSaved_);
      geoSaved_ = *entries;
    } else {
      ADD_FAILURE() << "geo.cache is gone";
    }
  }

  test::DataDirScope scope_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en"};
  // The region service of the test builds, trusted by the agents started here.
  test::HttpsTestServer regions_;
  test::TrustScope trust_{regions_.caPem()};
  std::string token_ = "crash-token";
  int port_ = 0;
  int geoSaved_ = kKnownRegions;  // entries of geo.cache last seen
  std::set<std::string> seen_;    // the files found after some kill
  std::mutex mu_;
  std::condition_variable answeredChanged_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, int> answered_;  // replies per command in this round
};

TEST_F(KilledWhileSaving, EveryFileStaysAWholeDocument) {
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE(strf("seed %d", seed));
  std::mt19937 random(seed);
  // Milliseconds from the round's first answers to the kill.
  std::uniform_int_distribution<int> killAfter(0, 400);

  // Long lists make each save of config.json take longer to write.
  std::string whitelist;
  for (int i = 0; i < 100; ++i) whitelist += strf("%s198.51.%d.%d", i ? "," : "", i / 250, i % 250);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(strf("round %d", round));
    // A build that asks the region service above; the loop's cycles, which look up the
    // regions and save them, come every second instead of every 30.
    platform::setEnv("QVX_AUTOBAN_PERIOD_MS", "1000");
    test::AgentProcess agent(test::updateBuild("131").string(), {});
    platform::setEnv("QVX_AUTOBAN_PERIOD_MS", "");
    ASSERT_TRUE(agent.waitForOutput("命令: list=")) << agent.output();
    const int geoBefore = geoEntries().value_or(0);
    std::string failures;
    for (int i = 0; i < kSourcesPerRound; ++i) failures += "4625 " + source(round, i) + "\n";
    win_.run({"add-events"}, failures);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
      for (int i = 1; !stop; ++i)
        call("autoban.set", strf(R"({"banMinutes":%d,"whitelist":"%s"})", i % 50 + 1, whitelist));
    });
    // fw.unban rewrites bans.json (the address's entries dropped, the others kept).
    clients.emplace_back([&, round] {
      for (int i = 1; !stop; ++i) {
        std::string ip = strf("203.0.%d.%d", round, i % 250 + 1);
        call("fw.ban", strf(R"({"ip":"%s","port":"3389"})", ip));
        call("fw.unban", strf(R"({"ip":"%s"})", ip));
      }
    });
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i)
        call(i % 2 ? "rdp.limit.clear" : "rdp.limit.set",
             R"({"ips":"198.51.100.7,2001:db8::/32"})");
    });

    // The limit's commands take many tool runs: only the first round waits for them too.
    std::vector<std::string> saving = {"autoban.set", "fw.unban"};
    if (round == 0) saving.push_back("rdp.limit.set");
    ASSERT_TRUE(waitAnswered(saving)) << testing::PrintToString(replies_) << agent.output();
    ASSERT_TRUE(waitGeoGrowth(geoBefore)) << regions_.requests().size() << agent.output();
    std::this_thread::sleep_for(milliseconds(killAfter(random)));
    geoSaved_ = geoEntries().value_or(0);
    ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
    EXPECT_EQ(agent.waitExit(seconds(20)), 128 + SIGKILL) << agent.output();
    stop = true;
    for (auto& c : clients) c.join();
    resetAnswered();
    checkFiles();
    if (HasFailure()) return;
  }
  // Otherwise the kills fell before any save and the test showed nothing.
  EXPECT_EQ(seen_,
            (std::set<std::string>{"bans.json", "config.json", "geo.cache", "rdp-limit.json"}))
      << testing::PrintToString(replies_);
}

}  // namespace
}  // namespace qvx
