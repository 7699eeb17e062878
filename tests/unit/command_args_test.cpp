// How individual commands read their arguments.
#include <gtest/gtest.h>

#include "control/command_args.h"

namespace qvx {
namespace {

TEST(FwBanArgs, PortTextAndAnswer) {
  struct Case {
    std::string port;
    int64_t read;
    std::string answer;
  } cases[] = {
      {"3389", 3389, "已封 203.0.113.7 (仅远程端口 3389)"},
      {"+22", 22, "已封 203.0.113.7 (仅远程端口 22)"},
      {"", 0, "已封 203.0.113.7"},
      {"abc", 0, "已封 203.0.113.7"},
      {"33 89", 0, "已封 203.0.113.7"},
      {"3389.0", 0, "已封 203.0.113.7"},
      {"0", 0, "已封 203.0.113.7"},
      {"-5", -5, "已封 203.0.113.7"},
      {"99999999999999999999", 0, "已封 203.0.113.7"},
      {"4294970685", 4294970685, "已封 203.0.113.7 (仅远程端口 4294970685)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banPortArg(c.port), c.read) << c.port;
    EXPECT_EQ(banReplyText("203.0.113.7", banPortArg(c.port)), c.answer) << c.port;
  }
}

TEST(FwAllowArgs, PortCheck) {
  struct Case {
    std::string port;
    bool valid;
  } cases[] = {
      {"3389", true},
      {"80,443", true},
      {"5000-5010", true},
      {"80,5000-5010,-", true},
      {"", false},
      {"80 ", false},
      {"80, 443", false},
      {"http", false},
      {"８０", false},
      {std::string(40, '1'), true},
      {std::string(41, '1'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowPortTextValid(c.port), c.valid) << c.port;
}

TEST(RdpLimitArgs, ListTextChoice) {
  struct Case {
    std::string args, text;
  } cases[] = {
      {R"({"ips":" 1.2.3.4 ,5.6.7.8","ip":"9.9.9.9"})", " 1.2.3.4 ,5.6.7.8"},
      {R"({"ips":"  ","ip":" 9.9.9.9 "})", " 9.9.9.9 "},
      {R"({"ips":"","ip":"   "})", ""},
      {R"({"ips":" \t","ip":5})", " \t"},
      {R"({"ips":["1.2.3.4"],"ip":"9.9.9.9"})", "9.9.9.9"},
      {R"({"ip":"9.9.9.9"})", "9.9.9.9"},
      {R"({})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rdpLimitListText(ValueArgs(c.args)), c.text) << c.args;
}

}  // namespace
}  // namespace qvx
