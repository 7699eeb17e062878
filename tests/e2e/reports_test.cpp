// The firewall-log and logon-history commands end to end: the agent process over loopback
// TCP with signed requests, winsim playing Windows in English and in Chinese (its firewall
// writing pfirewall.log, its Security log read through wevtutil), and the scriptable double
// as PowerShell where the scripts' own answers matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "control/request.h"
#include "e2e/agent.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {
namespace {

using std::chrono::seconds;

// The agent with its own data directory and port, and a signed request helper.
class AgentScope {
 public:
  AgentScope() {
    port_ = test::freePort();
    data_.writeConfig(strf(R"({"port":%d,"token":"%s"})", port_, token_));
    agent_ = std::make_unique<test::AgentProcess>();
    EXPECT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
  }
  ~AgentScope() {
    agent_->writeInput("exit\n");
    EXPECT_EQ(agent_->waitExit(seconds(40)), 0) << agent_->output();
  }

  // The reply to one signed request.
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    std::string line =
        encodeRequestLine(token_, cmd, systemClock().unixSeconds(), randHex(16), args);
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), line, seconds(5), seconds(90));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : "";
  }
  // The data of a successful reply (null, and a failed check, otherwise).
  Json data(const std::string& cmd, const std::string& args = "{}") {
    std::string reply = call(cmd, args);
    Json r = parseJson(reply).value_or(Json());
    EXPECT_EQ(r.value("ok", false), true) << cmd << " " << args << ": " << reply;
    return r.is_object() && r.contains("data") ? r["data"] : Json();
  }

 private:
  test::DataDirScope data_;
  std::string token_ = "reports-token";
  int port_ = 0;
  std::unique_ptr<test::AgentProcess> agent_;
};

std::string ok(const std::string& dataJson) {
  return R"({"ok":true,"data":)" + dataJson + "}";
}

class ReportsOverTcp : public ::testing::TestWithParam<std::string> {
 protected:
  // The firewall logs to a folder of its own, as an administrator may set it.
  ReportsOverTcp() {
    win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", logPath_});
  }

  bool zh() const { return GetParam() == "zh-CN"; }
  std::string netshOk() const { return zh() ? "确定。" : "Ok."; }
  std::string quoted(const std::string& text) const { return dumpCompact(Json(text)); }

  // The date and time of the last dropped record of a source in the log (the reports
  // below count dropped records; an allowed one written a second later must not count).
  std::string lastTimeOf(const std::string& ip) {
    std::string last;
    for (const auto& line :
         splitAll(platform::readFile(platform::pathFromUtf8(logPath_)).value_or(""), '\n')) {
      auto f = splitFields(line);
      if (f.size() > 4 && f[4] == ip && f[2] == "DROP")
        last = std::string(f[0]) + " " + std::string(f[1]);
    }
    return last;
  }

  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, GetParam()};
  test::TempDir logs_;
  std::string logPath_ = platform::pathToUtf8(logs_ / "防火墙日志" / "pfirewall.log");
  AgentScope agent_;
};

INSTANTIATE_TEST_SUITE_P(Languages, ReportsOverTcp, ::testing::Values("en", "zh-CN"),
                         [](const auto& info) {
                           return info.param == "en" ? "English" : "Chinese";
                         });

TEST_P(ReportsOverTcp, FirewallLogFromEnablingToClearing) {
  EXPECT_EQ(
      agent_.call("fwlog.get"),
      ok(strf(R"({"exists":false,"items":[],"lines":0,"path":%s,"port":0})", quoted(logPath_))));
  // The firewall service is stopped and logging is off: nothing is written yet.
  win_.run({"set", "service", "MpsSvc", "stopped"});
  EXPECT_NE(win_.run({"add-fwlog", "203.0.113.7", "rdp"}).find("appended 0 record(s)"),
            std::string::npos);
  EXPECT_EQ(agent_.call("fwlog.enable"),
            ok(strf(R"({"report":"MpsSvc 已启动 | 丢弃记录: %s | 放行记录: %s | 日志文件: %s"})",
                    netshOk(), netshOk(), logPath_)));
  EXPECT_EQ(parseJson(win_.run({"dump", "services"})).value()["MpsSvc"]["state"], "running");
  Json profile = win_.profiles()["Public"];
  EXPECT_EQ(profile["logDropped"], true);
  EXPECT_EQ(profile["logAllowed"], true);
  EXPECT_EQ(profile["maxFileSize"], 32767);
  EXPECT_EQ(agent_.data("fwlog.enable")["report"],
            strf("丢弃记录: %s | 放行记录: %s | 日志文件: %s", netshOk(), netshOk(), logPath_))
      << "a running service is left alone";

  // An attack on the Remote Desktop port, a UDP knock, and a private neighbour.
  win_.run({"add-fwlog", "203.0.113.7", "rdp", "6"});
  win_.run({"add-fwlog", "203.0.113.7", "rdp", "2", "ALLOW"});
  win_.run({"add-fwlog", "198.51.100.20", "445", "1", "DROP", "UDP"});
  win_.run({"add-fwlog", "192.168.1.5", "rdp", "3"});

  Json got = agent_.data("fwlog.get");
  EXPECT_EQ(got["exists"], true);
  EXPECT_EQ(got["lines"], 10);
  EXPECT_EQ(got["ips"], 2);
  EXPECT_EQ(got["path"], logPath_);
  Json attacker = Json{{"ip", "203.0.113.7"},
                       {"n", 6},
                       {"drop", 6},
                       {"last", lastTimeOf("203.0.113.7")},
                       {"ports", "3389"}};
  Json knock = Json{{"ip", "198.51.100.20"},
                    {"n", 1},
                    {"drop", 1},
                    {"last", lastTimeOf("198.51.100.20")},
                    {"ports", "445"}};
  // Newest first; within one second the busier source first.
  EXPECT_EQ(got["items"], knock["last"] > attacker["last"] ? Json::array({knock, attacker})
                                                           : Json::array({attacker, knock}));
  EXPECT_NE(agent_.call("fwlog.get", R"({"port":3389,"drop":false})")
                .find(R"("items":[{"ip":"203.0.113.7","n":8,"drop":6,"last":)"),
            std::string::npos);
  EXPECT_EQ(agent_.data("fwlog.get", R"({"port":3389,"drop":false})")["lines"], 11);

  Json raw = agent_.data("fwlog.raw", R"({"max":3})");
  EXPECT_EQ(raw["lines"], 10);
  EXPECT_EQ(raw["truncated"], false);
  ASSERT_EQ(raw["items"].size(), 3u);
  EXPECT_EQ(raw["items"][0], (Json{{"action", "DROP"},
                                   {"dport", "445"},
                                   {"proto", "UDP"},
                                   {"src", "198.51.100.20"},
                                   {"time", lastTimeOf("198.51.100.20")}}));
  EXPECT_EQ(raw["items"][1]["src"], "203.0.113.7");
  EXPECT_EQ(raw["items"][2]["src"], "203.0.113.7");
  EXPECT_NE(agent_.call("fwlog.raw", R"({"max":1})")
                .find(R"({"time":")" + lastTimeOf("198.51.100.20") +
                      R"(","action":"DROP","src":"198.51.100.20","proto":"UDP","dport":"445"})"),
            std::string::npos)
      << "raw rows keep their field order";
  EXPECT_EQ(agent_.call("fwlog.raw", R"({"port":22})"),
            ok(strf(R"({"exists":true,"items":null,"lines":0,"path":%s,"port":22,)"
                    R"("truncated":false})",
                    quoted(logPath_))));

  EXPECT_EQ(agent_.call("fwlog.clear"), ok(strf(R"({"report":"已清空 %s"})", logPath_)));
  EXPECT_EQ(platform::readFile(platform::pathFromUtf8(logPath_)), "");
  EXPECT_EQ(agent_.call("fwlog.raw"),
            ok(strf(R"({"exists":true,"items":null,"lines":0,"path":%s,"port":0,)"
                    R"("truncated":false})",
                    quoted(logPath_))));
  // The firewall starts the emptied log with its header again.
  win_.run({"add-fwlog", "203.0.113.7", "rdp", "2"});
  EXPECT_EQ(agent_.data("fwlog.get")["items"][0]["n"], 2);
}

TEST_P(ReportsOverTcp, LogonHistoryFromTheSecurityLog) {
  // winsim's PowerShell runs no scripts: the answers come from wevtutil or explain why not.
  EXPECT_EQ(agent_.call("log.rdp"),
            ok(R"({"_dbg":" | ERR: run-marker=缺失(脚本没跑到尾部) | stdout: powershell: scripts )"
               R"(are not supported by this stand-in | ERR: exit status 1"})"));
  win_.run({"add-event", "4625", "203.0.113.7", "3", "Administrator", "3", "120"});
  win_.run({"add-event", "4624", "198.51.100.20", "1", "bob", "10", "60"});
  win_.run({"add-event", "4624", "198.51.100.21", "1", "eve", "2", "30"});
  // A domain controller's network logon is no Remote Desktop logon.
  win_.run({"add-event", "4624", "198.51.100.22", "1", "DC01$", "3", "40"});
  win_.run({"add-event", "4625", "198.51.100.30", "1", "old", "3", "7200"});
  for (const char* args : {R"({"hours":0})", R"({"hours":"2"})", "{}"}) {
    Json records = agent_.data("log.rdp", args);
    ASSERT_EQ(records.size(), 5u) << args << " " << records;
    EXPECT_EQ(records[0]["ip"], "198.51.100.20");
    EXPECT_EQ(records[0]["user"], "bob");
    EXPECT_EQ(records[0]["ok"], true);
    for (int i : {1, 2, 3}) {
      EXPECT_EQ(records[i]["ip"], "203.0.113.7");
      EXPECT_EQ(records[i]["ws"], "");
      EXPECT_EQ(records[i]["user"], "Administrator");
      EXPECT_EQ(records[i]["ok"], false);
    }
    EXPECT_EQ(records[4]["ip"], "198.51.100.30");
    EXPECT_EQ(records[0]["time"].get<std::string>().size(), 19u);
  }
  EXPECT_EQ(agent_.data("log.rdp", R"({"hours":1})").size(), 4u) << "two hours ago is outside";
  EXPECT_NE(agent_.call("log.rdp").find(R"([{"time":")"), std::string::npos);
  EXPECT_NE(agent_.call("log.rdp").find(R"(","ip":"198.51.100.20","ws":")"), std::string::npos)
      << "records keep their field order";

  // Hourly counts need PowerShell: without it there are no buckets. An address that is
  // no address is dropped.
  EXPECT_EQ(agent_.call("log.hist", R"({"ip":"abc"})"), ok(R"({"buckets":[],"hours":24,"ip":""})"));
  EXPECT_EQ(agent_.call("log.hist", R"({"hours":1000,"ip":"1.2.3.4"})"),
            ok(R"({"buckets":[],"hours":720,"ip":"1.2.3.4"})"));
}

// The scripts' own answers, through the scriptable double installed as powershell.
class ReportsThroughPowerShell : public ::testing::Test {
 protected:
  void answerLines(const std::string& lines) {
    Json r{{"writeMarker", true}, {"writeOut", base64Encode(lines)}};
    ASSERT_TRUE(platform::writeFileAtomic(ps_.dir.path() / "response.json", dumpCompact(r), false));
  }

  // Where the double keeps its answers; named before the agent starts, which inherits it.
  struct DoubleDir {
    DoubleDir() { platform::setEnv("PSDOUBLE_DIR", dir.path().string()); }
    test::TempDir dir;
  } ps_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en", QVX_PSDOUBLE_BIN};
  AgentScope agent_;
};

TEST_F(ReportsThroughPowerShell, HistoryBucketsAndLogonRecords) {
  answerLines("F\t2024-01-02 10:00\t3\nS\t2024-01-02 10:00\t2\nF\t2024-01-02 11:00\t1\n");
  EXPECT_EQ(agent_.call("log.hist", R"({"hours":48})"),
            ok(R"({"buckets":[{"hour":"2024-01-02 10:00","fail":3,"ok":2},)"
               R"({"hour":"2024-01-02 11:00","fail":1,"ok":0}],"hours":48,"ip":""})"));
  answerLines("2024-01-02 10:00:03\t203.0.113.7\tWIN-ABC\tadmin\t1");
  EXPECT_EQ(agent_.call("log.rdp"),
            ok(R"([{"time":"2024-01-02 10:00:03","ip":"203.0.113.7","ws":"WIN-ABC",)"
               R"("user":"admin","ok":true}])"));
}

}  // namespace
}  // namespace qvx
