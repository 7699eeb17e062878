#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "platform/env.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace qvx {
namespace {

struct DecodeCase {
  const char* name;
  const char* file;  // nullptr: no file
  Config want;       // token compared separately
};

Config defaults() {
  Config c;
  c.banByFwLog = true;
  c.cumBanEnabled = true;
  return c;
}

Config with(std::function<void(Config&)> change) {
  Config c = defaults();
  change(c);
  return c;
}

void expectSameSettings(const Config& got, const Config& want, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.allowedIPs, want.allowedIPs);
  EXPECT_EQ(got.banWhitelist, want.banWhitelist);
  EXPECT_EQ(got.banGeoWhitelist, want.banGeoWhitelist);
  EXPECT_EQ(got.banByFwLog, want.banByFwLog);
  EXPECT_EQ(got.cumBanEnabled, want.cumBanEnabled);
  EXPECT_EQ(got.cumThreshold, want.cumThreshold);
  EXPECT_EQ(got.cumWindowHours, want.cumWindowHours);
  EXPECT_EQ(got.allowLegacyBW, want.allowLegacyBW);
  EXPECT_EQ(got.selfUpdateHours, want.selfUpdateHours);
  EXPECT_EQ(got.autoBanEnabled, want.autoBanEnabled);
  EXPECT_EQ(got.threshold, want.threshold);
  EXPECT_EQ(got.windowMin, want.windowMin);
  EXPECT_EQ(got.banMinutes, want.banMinutes);
  EXPECT_EQ(got.banFactor, want.banFactor);
  EXPECT_EQ(got.banMaxMinutes, want.banMaxMinutes);
  EXPECT_EQ(got.offenderThreshold, want.offenderThreshold);
  EXPECT_EQ(got.banV6Prefix, want.banV6Prefix);
  EXPECT_EQ(got.banV6Spread, want.banV6Spread);
}

TEST(ConfigDecode, DefaultsRepairsAndTypes) {
  const DecodeCase cases[] = {
      {"no file", nullptr, defaults()},
      {"syntax error is a missing file", R"({"port": 999, "threshold": 2,)", defaults()},
      {"not an object", R"([1,2])", defaults()},
      {"port 0 repaired", R"({"port":0})", defaults()},
      {"negative port kept", R"({"port":-5})", with([](Config& c) { c.port = -5; })},
      {"threshold -3 repaired", R"({"threshold":-3})", defaults()},
      {"other repairs", R"({"windowMin":0,"banMinutes":-1,"cumThreshold":0,"cumWindowHours":-9})",
       defaults()},
      {"banByFwLog false stays", R"({"banByFwLog":false})",
       with([](Config& c) { c.banByFwLog = false; })},
      {"banByFwLog null is true", R"({"banByFwLog":null,"cumBanEnabled":false})",
       with([](Config& c) { c.cumBanEnabled = false; })},
      {"port as string keeps default, rest taken",
       R"({"port":"8080","threshold":7,"autoBanEnabled":true,"allowedIPs":["1.1.1.1"]})",
       with([](Config& c) {
         c.threshold = 7;
         c.autoBanEnabled = true;
         c.allowedIPs = std::vector<std::string>{"1.1.1.1"};
       })},
      {"fraction is the wrong type", R"({"port":8080.5,"windowMin":3})",
       with([](Config& c) { c.windowMin = 3; })},
      {"list with a number keeps default", R"({"banWhitelist":["a",1],"selfUpdateHours":6})",
       with([](Config& c) { c.selfUpdateHours = 6; })},
      {"bool as number keeps default", R"({"allowLegacyBW":1,"cumThreshold":30})",
       with([](Config& c) { c.cumThreshold = 30; })},
      {"empty list stays empty", R"({"banGeoWhitelist":[]})",
       with([](Config& c) { c.banGeoWhitelist = std::vector<std::string>{}; })},
      {"keys in another letter case", R"({"PORT":2222,"AllowLegacyBw":true})", with([](Config& c) {
         c.port = 2222;
         c.allowLegacyBW = true;
       })},
      {"int64 overflow keeps default", R"({"banMinutes":9223372036854775808})", defaults()},
      {"repeat offenders and networks taken",
       R"({"banFactor":2,"banMaxMinutes":600,"offenderThreshold":2,"banV6Prefix":64,)"
       R"("banV6Spread":4})",
       with([](Config& c) {
         c.banFactor = 2;
         c.banMaxMinutes = 600;
         c.offenderThreshold = 2;
         c.banV6Prefix = 64;
         c.banV6Spread = 4;
       })},
      {"repeat offenders and networks repaired",
       R"({"banFactor":0,"banMaxMinutes":0,"offenderThreshold":-1,"banV6Prefix":8,)"
       R"("banV6Spread":1})",
       defaults()},
      {"a network prefix of one address is off", R"({"banV6Prefix":128})", defaults()},
  };
  for (const auto& tc : cases) {
    auto text = tc.file ? std::optional<std::string>(tc.file) : std::nullopt;
    expectSameSettings(decodeConfig(text), tc.want, tc.name);
  }
}

TEST(ConfigDecode, TokenIsDrawnWhileTheFileHasNone) {
  Config a = decodeConfig(std::nullopt), b = decodeConfig(std::nullopt);
  EXPECT_TRUE(std::regex_match(a.token, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(decodeConfig(R"({"token":"abc"})").token, "abc");
  EXPECT_EQ(decodeConfig(R"({"token":""})").token, "") << "an empty token is not repaired";
  EXPECT_EQ(decodeConfig(R"({"token":5})").token.size(), 32u);
}

TEST(ConfigDecode, OneValueInTheSystemCodePageKeepsTheOthers) {
  // "广东" as a Chinese editor saves it in GBK.
  Config c = decodeConfig(std::string(R"({"port":23456,"token":"abc","banGeoWhitelist":[")") +
                          "\xB9\xE3\xB6\xAB" + R"(","Hunan"]})");
  EXPECT_EQ(c.port, 23456);
  EXPECT_EQ(c.token, "abc");
  ASSERT_TRUE(c.banGeoWhitelist);
  EXPECT_EQ(*c.banGeoWhitelist, (std::vector<std::string>{"\uFFFD\u3DAB", "Hunan"}))
      << "B9 is no lead byte; E3 B6 AB happens to be well-formed";
}

TEST(ConfigDecode, ATextHoldingNulIsNotRead) {
  Config c = decodeConfig(std::string(R"({"port":23456,"token":"abc"})") + '\0' + "rest");
  EXPECT_EQ(c.port, 12345);
  EXPECT_NE(c.token, "abc");
}

TEST(ConfigFile, AFileThatCouldNotBeReadIsKeptBesideTheSavedOne) {
  test::DataDirScope scope;
  const auto bad = scope.dataDir() / "config.json.bad";
  for (std::string unreadable : {std::string(R"({"port":23456, token: "abc")"),
                                 std::string(R"({"port":23456})") + '\0' + "x"}) {
    scope.writeConfig(unreadable);
    ASSERT_TRUE(saveConfig(loadConfig()));
    EXPECT_EQ(platform::readFile(bad).value_or(""), unreadable);
    EXPECT_TRUE(parseJson(platform::readFile(scope.dataDir() / "config.json").value_or("")));
  }
  // A readable file is simply replaced; the kept one stays as it was.
  scope.writeConfig(R"({"port":23457})");
  ASSERT_TRUE(saveConfig(loadConfig()));
  EXPECT_EQ(platform::readFile(bad).value_or("").substr(0, 14), R"({"port":23456})");
  EXPECT_EQ(loadConfig().port, 23457);
}

TEST(ConfigFile, SaveWritesEveryKeyIndentedAndLoadsBack) {
  test::DataDirScope scope;
  Config c = loadConfig();
  c.token = "t0k";
  c.allowedIPs = std::vector<std::string>{"1.2.3.4", ""};
  ASSERT_TRUE(saveConfig(c));
  auto text = platform::readFile(scope.dataDir() / "config.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"port\": 12345,\n"
            "  \"token\": \"t0k\",\n"
            "  \"allowedIPs\": [\n"
            "    \"1.2.3.4\",\n"
            "    \"\"\n"
            "  ],\n"
            "  \"banWhitelist\": null,\n"
            "  \"banGeoWhitelist\": null,\n"
            "  \"banByFwLog\": true,\n"
            "  \"cumBanEnabled\": true,\n"
            "  \"cumThreshold\": 20,\n"
            "  \"cumWindowHours\": 24,\n"
            "  \"allowLegacyBW\": false,\n"
            "  \"selfUpdateHours\": 0,\n"
            "  \"autoBanEnabled\": false,\n"
            "  \"threshold\": 5,\n"
            "  \"windowMin\": 10,\n"
            "  \"banMinutes\": 60,\n"
            "  \"banFactor\": 1,\n"
            "  \"banMaxMinutes\": 10080,\n"
            "  \"offenderThreshold\": 0,\n"
            "  \"banV6Prefix\": 0,\n"
            "  \"banV6Spread\": 3\n"
            "}");
  Config back = loadConfig();
  EXPECT_EQ(back.token, "t0k");
  expectSameSettings(back, c, "reloaded");
  // Nothing but the file is left behind by the atomic replace.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(scope.dataDir()))
    files += !!e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A data directory that cannot be made or written (here a file stands where a directory of
// its path should be, which refuses every user): the save fails with the system's reason.
TEST(ConfigFile, ASaveThatFailsSaysWhy) {
  test::DataDirScope scope;
  std::filesystem::create_directories(scope.programData());
  std::ofstream(scope.programData() / "blocked") << "a file, not a directory";
  platform::setEnv("ProgramData", platform::pathToUtf8(scope.programData() / "blocked"));
  Config c = loadConfig();
  c.autoBanEnabled = true;
  Status s = saveConfig(c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("保存失败: ")) << s.error();
  EXPECT_GT(s.error().size(), std::string("保存失败: ").size()) << "and why";
  EXPECT_FALSE(loadConfig().autoBanEnabled);
}

TEST(ConfigFile, TokenFileEndsWithCrLf) {
  test::DataDirScope scope;
  writeTokenFile("abc123");
  EXPECT_EQ(platform::readFile(scope.dataDir() / "token.txt").value_or(""), "abc123\r\n");
  writeTokenFile("x");
  EXPECT_EQ(platform::readFile(scope.dataDir() / "token.txt").value_or(""), "x\r\n");
}

TEST(ConfigFile, DataDirectoryFollowsProgramData) {
  test::DataDirScope scope;
  EXPECT_EQ(dataDir(), scope.dataDir());
  EXPECT_TRUE(std::filesystem::is_directory(scope.dataDir()));
  platform::setEnv("ProgramData", "");
  EXPECT_EQ(dataDir(), std::filesystem::path("Quorvex"));
  std::filesystem::remove_all("Quorvex");
}

TEST(ConfigFile, RandHexLengthAndAlphabet) {
  EXPECT_TRUE(std::regex_match(randHex(16), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(randHex(0), "");
  EXPECT_NE(randHex(16), randHex(16));
}

// The settings are read on every use: an edit shows on the next load even when it keeps
// the file's size, whether the file was just written or has been there a while.
TEST(ConfigFile, EditsShowOnTheNextLoad) {
  test::DataDirScope scope;
  auto path = scope.dataDir() / "config.json";
  auto rewriteInPlace = [&](const std::string& json) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << json;
  };
  scope.writeConfig(R"({"port":1111,"token":"a"})");
  EXPECT_EQ(loadConfig().port, 1111);
  rewriteInPlace(R"({"port":2222,"token":"a"})");
  EXPECT_EQ(loadConfig().port, 2222) << "a file just written";

  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  EXPECT_EQ(loadConfig().port, 2222);
  EXPECT_EQ(loadConfig().port, 2222);
  rewriteInPlace(R"({"port":3333,"token":"a"})");
  EXPECT_EQ(loadConfig().port, 3333) << "a settled file edited in place";

  std::filesystem::remove(path);
  Config gone = loadConfig();
  EXPECT_EQ(gone.port, 12345);
  EXPECT_NE(gone.token, loadConfig().token) << "no token on file: drawn on every load";
  scope.writeConfig(R"({"token":"b"})");
  EXPECT_EQ(loadConfig().token, "b");
}

}  // namespace
}  // namespace qvx
