// The Windows build's HTTPS client and region lookup under Wine (WinHTTP), against a real
// HTTPS server on loopback: this test starts the server and runs win_tests.exe's WinHttps
// tests with its origin and CA. Runs when the Windows build is given in QVX_WIN_BUILD_DIR.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/process.h"
#include "support/https_server.h"

namespace qvx {
namespace {

std::string windowsPath(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

TEST(WineHttps, WinHttpAgainstTheTestServer) {
  const char* dir = std::getenv("QVX_WIN_BUILD_DIR");
  const char* run = std::getenv("QVX_WINE_RUN");
  if (!dir || !run) GTEST_SKIP() << "no Windows build given";
  test::HttpsTestServer server;
  auto region = [](const char* cc, const char* country, const char* province, const char* city) {
    Json data{{"country_code", cc}, {"country", country}, {"province", province}, {"city", city}};
    return Json{{"body", dumpCompact(Json{{"code", 200}, {"data", data}})}};
  };
  server.setRoutes({
      {"/plain", {{"body", "hello"}}},
      {"/long", {{"body", std::string(70000, 'x')}}},
      {"/redirect", {{"status", 302}, {"headers", {{"Location", "/plain"}}}}},
      {"/down", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/plain"}}}}},
      {"/stall", {{"stall", true}}},
      {"/ipdb?ip=1.0.1.1", region("CN", "中国", "广东", "深圳")},
      {"/ipdb?ip=8.8.8.8", region("US", "United States", "California", "Los Angeles")},
      {"/ipdb?ip=6.6.6.6", {{"body", R"({"code":0})"}}},
      {"/ipdb?ip=1.2.3.4%26ip%3D8.8.8.8", {{"body", R"({"code":0})"}}},
  });
  platform::setEnv("QVX_TEST_HTTPS_ORIGIN", "https://localhost:" + std::to_string(server.port()));
  platform::setEnv("QVX_TEST_CA_DER", windowsPath(server.caDer()));
  platform::ProcessSpec launch{
      run, {std::string(dir) + "/tests/wine/win_tests.exe", "--gtest_filter=WinHttps.*"}};
  launch.timeout = std::chrono::seconds(240);
  auto r = platform::runProcess(launch);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
  auto requests = server.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/ipdb?ip=1.2.3.4%26ip%3D8.8.8.8"),
            requests.end())
      << "the address went out percent-encoded";
}

}  // namespace
}  // namespace qvx
