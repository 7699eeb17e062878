// Command lines: the quoting function, the split done by the system, and the arguments a
// real child reads back through GetCommandLineW.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32/cmdline.h"
#include "util/text.h"

namespace qvx {
namespace {

// Arguments that need each quoting rule; UTF-8.
const std::vector<std::string> kHardArgs = {
    "plain",
    "with space",
    "",
    "quote\"inside",
    "\"",
    "trailing\\",
    "trailing space\\",
    "two\\\\",
    "\\\\server\\share\\dir with space\\",
    "back\\\"slash",
    "back\\\\\"slashes",
    "\\\"",
    "tab\there",
    "new\nline",
    "\xE4\xB8\xAD\xE6\x96\x87 \xE5\x8F\x82\xE6\x95\xB0",  // 中文 参数
    "\xF0\x9F\x98\x80",                                   // U+1F600
    "--name=\"a b\" c:\\dir\\",
    "  ",
};

std::vector<std::wstring> systemSplit(const std::wstring& commandLine) {
  int n = 0;
  LPWSTR* list = CommandLineToArgvW(commandLine.c_str(), &n);
  std::vector<std::wstring> out;
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(list[i]);
  LocalFree(list);
  return out;
}

std::wstring wide(const std::string& s) {
  return platform::pathFromUtf8(s).native();
}

struct Quoting {
  std::vector<std::wstring> args;
  std::wstring line;
};

class CommandLineQuoting : public testing::TestWithParam<Quoting> {};

TEST_P(CommandLineQuoting, FollowsTheQuotingRules) {
  EXPECT_EQ(platform::buildCommandLine(GetParam().args), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandLineQuoting,
    testing::Values(Quoting{{L"prog"}, L"prog"},
                    Quoting{{L"C:\\Program Files\\x.exe", L"-a"},
                            L"\"C:\\Program Files\\x.exe\" -a"},
                    Quoting{{L"p", L""}, L"p \"\""}, Quoting{{L"p", L"a b"}, L"p \"a b\""},
                    Quoting{{L"p", L"a\\b\\"}, L"p a\\b\\"},          // no quotes: as is
                    Quoting{{L"p", L"a b\\"}, L"p \"a b\\\\\""},      // doubled before quote
                    Quoting{{L"p", L"a\"b"}, L"p \"a\\\"b\""},        // escaped quote
                    Quoting{{L"p", L"a\\\"b"}, L"p \"a\\\\\\\"b\""},  // 1 -> 3 backslashes
                    Quoting{{L"p", L"\\\\x y"}, L"p \"\\\\x y\""},    // not before a quote
                    Quoting{{L"p", L"t\tx"}, L"p \"t\tx\""}));

TEST(CommandLine, SystemSplitGivesBackEveryArgument) {
  std::vector<std::wstring> args{L"C:\\Program Files\\Quorvex\\Quorvex.exe"};
  for (const auto& a : kHardArgs) args.push_back(wide(a));
  EXPECT_EQ(systemSplit(platform::buildCommandLine(args)), args);
}

TEST(CommandLine, ChildReadsBackEveryArgument) {
  std::string self = platform::pathToUtf8(wintest::selfPath());
  platform::ProcessSpec launch;
  launch.program = self;
  launch.args = {wintest::kPrintArgs};
  launch.args.insert(launch.args.end(), kHardArgs.begin(), kHardArgs.end());
  launch.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, platform::ProcessOutcome::Exited) << r.error;
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> got;
  for (const auto& line : splitAll(r.out, '\n'))
    if (!line.empty() && line[0] == '=') got.push_back(wintest::unhex(line.substr(1)));
  std::vector<std::string> want{self};
  want.insert(want.end(), launch.args.begin(), launch.args.end());
  EXPECT_EQ(got, want);
}

struct Tool {
  std::wstring name;
  std::optional<std::wstring> path;
};

class SystemTool : public testing::TestWithParam<Tool> {};

TEST_P(SystemTool, ComesFromTheSystemDirectory) {
  EXPECT_EQ(platform::systemToolPath(GetParam().name, L"C:\\Windows\\system32"), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, SystemTool,
    testing::Values(
        Tool{L"netsh", L"C:\\Windows\\system32\\netsh.exe"},
        Tool{L"reg", L"C:\\Windows\\system32\\reg.exe"},
        Tool{L"sc", L"C:\\Windows\\system32\\sc.exe"},
        Tool{L"net", L"C:\\Windows\\system32\\net.exe"},
        Tool{L"cmd", L"C:\\Windows\\system32\\cmd.exe"},
        Tool{L"wevtutil", L"C:\\Windows\\system32\\wevtutil.exe"},
        Tool{L"auditpol", L"C:\\Windows\\system32\\auditpol.exe"},
        Tool{L"clip", L"C:\\Windows\\system32\\clip.exe"},
        Tool{L"fltmc", L"C:\\Windows\\system32\\fltmc.exe"},
        Tool{L"NetSh.EXE", L"C:\\Windows\\system32\\netsh.exe"},
        Tool{L"powershell", L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        Tool{L"PowerShell.exe", L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        Tool{L"netsh2", std::nullopt}, Tool{L"notepad", std::nullopt},
        Tool{L"regedit", std::nullopt}, Tool{L".exe", std::nullopt}));

}  // namespace
}  // namespace qvx
