// Bans at the event against winsim: the events as wevtutil renders them handed to the
// event path one append at a time, real netsh and reg runs, real bans.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "autoban/event_bans.h"
#include "autoban/loop.h"
#include "autoban_scene.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {
namespace {

class EventBansTest : public test::AutoBanScene {
 protected:
  // Logs the events and hands them to the event path as the watch would: the newest
  // `count` events of the channel, oldest first, rendered by wevtutil.
  void logAndHandOver(const std::vector<std::string>& addEvent, int count,
                      const char* channel = "Security") {
    win_.run(addEvent);
    std::string out =
        win_.run({"wevtutil", "qe", channel, "/c:" + std::to_string(count), "/rd:true", "/f:xml"});
    std::vector<std::string> events;
    for (const auto& line : splitAll(out, '\n'))
      if (line.find("<Event ") != std::string::npos) events.push_back(line);
    std::reverse(events.begin(), events.end());
    calls_ = win_.calls().size();
    events_.onEvents(events);
  }
  void fail(const std::string& ip, int count = 1) {
    logAndHandOver({"add-event", "4625", ip, std::to_string(count)}, count);
  }
  // The tool runs of the last hand-over.
  std::vector<std::string> callsOfLastHandOver() {
    auto all = win_.calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(calls_), all.end()};
  }
  void cycle() { runAutoBanCycle({clock_, counters_, geo_, spent_, &events_}); }

  EventBans events_{clock_, counters_, geo_, spent_};
  size_t calls_ = 0;
};

// Attackers interleaved, one failure per append: each is banned on its fifth failure, on
// the Remote Desktop port, by one netsh run and no scan of any log.
TEST_F(EventBansTest, TheFifthFailureBansWithoutAScan) {
  setRdpPort(13389);
  const std::vector<std::string> ips = {"203.0.113.5", "203.0.113.6", "2001:db8::7"};
  for (int round = 1; round <= 5; ++round) {
    for (const auto& ip : ips) {
      fail(ip);
      EXPECT_EQ(banned(ip), round == 5) << ip << " after " << round;
      for (const auto& call : callsOfLastHandOver()) {
        EXPECT_FALSE(call.starts_with("wevtutil") || call.find("Get-WinEvent") != std::string::npos)
            << call;
        if (round < 5) {
          EXPECT_FALSE(call.starts_with("netsh")) << call;
        }
      }
    }
  }
  for (const auto& ip : ips) {
    auto rules = win_.rulesNamed("RdpBlock-" + ip);
    ASSERT_EQ(rules.size(), 1u) << ip;
    EXPECT_EQ(rules[0]["localport"], "13389");
  }
  const int64_t until = clock_.unixSeconds() + 3600;
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{ips[0], until}, {ips[1], until}, {ips[2], until}}));
}

// Private and special-purpose, whitelisted and region-whitelisted sources are never banned at the
// event, and nothing is banned while automatic banning is off.
TEST_F(EventBansTest, ExemptSourcesAndASwitchedOffLoopBanNothing) {
  configure(R"("autoBanEnabled":true,"banWhitelist":["198.18.0.*"],"banGeoWhitelist":["广东"])");
  regions_["203.0.113.50"] = "中国 广东 深圳";
  for (const char* ip : {"192.168.1.5", "198.18.0.7", "203.0.113.50", "::ffff:10.0.0.9",
                         "100.64.0.1", "FE80::1", "0.0.0.0", "224.0.0.1", "fc00::1", "010.0.0.1"})
    fail(ip, 9);
  configure(R"("autoBanEnabled":false)");
  fail("203.0.113.9", 9);
  EXPECT_EQ(loadBans(), std::vector<BanEntry>{});
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.50").empty());
}

// The event path asks for a region without holding the lock the cycle decides under: a
// slow region service holds up no cycle, and the source is banned once it has answered.
TEST_F(EventBansTest, ARegionLookupHoldsUpNoCycle) {
  configure(R"("autoBanEnabled":true,"banGeoWhitelist":["广东"])");
  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> first{true};
  beforeRegion_ = [&] {
    if (first.exchange(false)) asked.set_value();
    answered.wait();
  };
  std::thread handOver([&] { fail("203.0.113.60", 5); });
  asked.get_future().wait();
  {
    std::unique_lock decision(events_.decisionMutex(), std::try_to_lock);
    EXPECT_TRUE(decision.owns_lock()) << "the lookup holds the cycle's lock";
  }
  answer.set_value();
  handOver.join();
  EXPECT_TRUE(banned("203.0.113.60"));
}

// An attempt that both logs record (a 4625 and Remote Desktop's 140) counts once.
TEST_F(EventBansTest, AnAttemptInBothLogsCountsOnce) {
  fail("203.0.113.20", 3);
  logAndHandOver({"add-event", "140", "203.0.113.20", "3"}, 3,
                 "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational");
  EXPECT_FALSE(banned("203.0.113.20")) << "three attempts, each in both logs";
  logAndHandOver({"add-event", "140", "203.0.113.20", "2"}, 2,
                 "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational");
  EXPECT_TRUE(banned("203.0.113.20"));
}

// The cycle does not ban again what the event path banned, nor bring the ban back for the
// same failures once it has ended; new failures do.
TEST_F(EventBansTest, TheCycleAndTheEventPathNeverBanTwiceForTheSameFailures) {
  configure(R"("autoBanEnabled":true,"banMinutes":1,"windowMin":10)");
  const std::string ip = "203.0.113.30";
  fail(ip, 5);
  ASSERT_TRUE(banned(ip));
  cycle();
  EXPECT_EQ(loadBans().size(), 1u);
  auto adds = [&] {
    auto calls = win_.calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.starts_with("netsh") && c.find("add rule") != std::string::npos &&
             c.find("RdpBlock-" + ip) != std::string::npos;
    });
  };
  EXPECT_EQ(adds(), 1);

  clock_.advanceSeconds(61);
  cycle();
  EXPECT_FALSE(banned(ip)) << "lifted at its end, not renewed";
  cycle();
  EXPECT_FALSE(banned(ip));
  fail(ip, 4);
  EXPECT_FALSE(banned(ip)) << "four new failures";
  fail(ip, 1);
  EXPECT_TRUE(banned(ip)) << "five new failures";
  EXPECT_EQ(adds(), 2);
}

// The firewall log's growth bans a source with enough connections at once, unless it
// logged on to Remote Desktop in the window.
TEST_F(EventBansTest, FirewallLogGrowthBansAtOnce) {
  events_.setFirewallLogPath(logFirewall());
  events_.onFirewallLogChange();
  win_.run({"add-event", "4624", "203.0.113.42", "1", "admin", "10"});
  win_.run({"add-fwlog", "203.0.113.42", "rdp", "7"});
  win_.run({"add-fwlog", "203.0.113.41", "rdp", "4"});
  events_.onFirewallLogChange();
  EXPECT_EQ(loadBans(), std::vector<BanEntry>{});
  win_.run({"add-fwlog", "203.0.113.41", "rdp", "1"});
  events_.onFirewallLogChange();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.41", clock_.unixSeconds() + 3600}}));
}

}  // namespace
}  // namespace qvx
