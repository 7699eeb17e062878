// Environment, executable path, administrator checks and interface counters.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "platform/admin.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/process.h"
#include "util/text.h"

namespace qvx {
namespace {

class EnvValue : public testing::TestWithParam<std::string> {};

// Sets one variable and reads it back three ways: through getEnv, from the Win32 environment
// block, and from a child process that inherits it.
TEST_P(EnvValue, IsSeenByTheSystemTheRuntimeAndAChild) {
  // The name ends in a non-ASCII character, so the conversion of names is tested along with that
  // of values.
  const std::string name = "QVX_TEST_\xE5\x80\xBC";  // QVX_TEST_值
  const std::string& value = GetParam();
  platform::setEnv(name, value);
  EXPECT_EQ(platform::getEnv(name), value);
  wchar_t buf[8192];
  // GetEnvironmentVariableW returns 0 both for an empty value and for a missing variable. Only the
  // last error tells them apart, so it is cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(platform::pathFromUtf8(name).c_str(), buf, 8192);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(platform::pathToUtf8(std::wstring(buf, n)), value);

  platform::ProcessSpec launch;
  launch.program = platform::pathToUtf8(wintest::selfPath());
  launch.args = {wintest::kPrintEnv, name};
  launch.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, platform::ProcessOutcome::Exited) << r.error;
  // The child prints the value in hex, so the comparison does not depend on how non-ASCII output
  // is encoded.
  EXPECT_EQ(r.out, wintest::hex(value) + "\n");
}

// The empty value must stay set rather than count as absent. The last character of the fourth
// value lies outside the BMP and takes a surrogate pair in UTF-16.
INSTANTIATE_TEST_SUITE_P(Env, EnvValue,
                         testing::Values("plain", "", "with = and ; and spaces",
                                         "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
                                         std::string(3000, 'v')));

TEST(Env, UnsetVariableIsAbsent) {
  EXPECT_EQ(platform::getEnv("QVX_TEST_NEVER_SET_1f3a"), std::nullopt);
}

TEST(Env, RuntimeCopySeesTheValue) {
  // getenv and the local-time functions read the C runtime's own copy.
  platform::setEnv("QVX_TEST_CRT", "crt-value");
  const char* v = std::getenv("QVX_TEST_CRT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "crt-value");
}

TEST(Env, ExecutablePathIsThisBinary) {
  auto p = platform::executablePath();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_absolute());
  // Ties the test to the name of the built binary; renaming the target breaks it.
  EXPECT_EQ(p->filename().native(), L"win_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*p));
}

TEST(Admin, AnswersAgreeWithTheShell) {
  auto elevated = platform::tokenElevated();
  auto member = platform::tokenInAdministrators();
  ASSERT_TRUE(elevated.has_value());
  ASSERT_TRUE(member.has_value());
  // Only the membership answer is compared with the shell's; for elevation it is enough that there
  // is an answer.
  EXPECT_EQ(*member, IsUserAnAdmin() != FALSE);
}

// Sends bytes over UDP to the loopback address; false when the socket calls fail.
bool sendLoopback(size_t datagrams, size_t size) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // The port stays 0, so bind picks a free one. getsockname then writes it back into addr, which
  // becomes the destination for sendto.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool ok = rx != INVALID_SOCKET && tx != INVALID_SOCKET &&
            bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  std::string payload(size, 'q');
  // Stops at the first failed or short send. Nothing reads from rx; it only gives the datagrams a
  // bound port to go to.
  for (size_t i = 0; ok && i < datagrams; ++i)
    ok = sendto(tx, payload.data(), int(payload.size()), 0, reinterpret_cast<sockaddr*>(&addr),
                sizeof addr) == int(payload.size());
  closesocket(rx);
  closesocket(tx);
  WSACleanup();
  return ok;
}

TEST(NetIf, LoopbackCountsTrafficSentToIt) {
  auto before = platform::readIfaces();
  ASSERT_TRUE(before.ok()) << before.error();
  auto isLoopback = [](const platform::IfRow& r) { return r.loopback; };
  // lo points into the list held by before, so before must stay alive and unchanged until the last
  // comparison.
  auto lo = std::find_if(before.value().begin(), before.value().end(), isLoopback);
  ASSERT_NE(lo, before.value().end());
  EXPECT_FALSE(lo->name.empty());
  EXPECT_TRUE(lo->up);
  const size_t datagrams = 200, size = 1000;
  ASSERT_TRUE(sendLoopback(datagrams, size));
  auto after = platform::readIfaces();
  ASSERT_TRUE(after.ok()) << after.error();
  // Found again by name, as the second reading is a separate list.
  auto lo2 = std::find_if(after.value().begin(), after.value().end(),
                          [&](const platform::IfRow& r) { return r.name == lo->name; });
  ASSERT_NE(lo2, after.value().end());
  // 200 datagrams of 1000 bytes make at least 200000 octets each way. Headers and other loopback
  // traffic may add more, hence a lower bound rather than equality.
  EXPECT_GE(lo2->inOctets - lo->inOctets, datagrams * size);
  EXPECT_GE(lo2->outOctets - lo->outOctets, datagrams * size);
}

}  // namespace
}  // namespace qvx
