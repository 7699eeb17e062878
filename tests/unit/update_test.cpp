// Self-update's pure parts: version comparison, signature decoding and verification
// (OpenSSL natively, BCrypt under Wine), the version document and the update log.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "update/fetch.h"
#include "update/signature.h"
#include "update/update_log.h"
#include "update/version_compare.h"
#include "util/base64.h"
#include "util/hex.h"

namespace qvx {
namespace {

// Two RSA-2048 keys and a P-256 key made with openssl, and signatures of kMessage
// ("openssl dgst -sha256 -sign").
constexpr const char* kKeyA =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA4EL0BnjJEfHhwaskljfgi0m/"
    "WRhIc8V8nIp8o4QzcAV0Ehr83gM9cZvA"
    "rBUzXD2Gf0JM8FDqy6KosExWqS9b6Ja/hOlbtDkZ2xoad1ko/"
    "AlKHDC3iVPGBwkZTAdB8QzsO+dEt8iNSWNYrcw+0s8ym1Wc7twI"
    "+s+cFLriIkRiMNDskcbOR9+5VfIyO+5pDSb12EvmYaEoNiK3gQfu+V3iOqCBxPcoBsEldwmYmcjBmv50GU4M77TSNhC+"
    "XMg5qxhQ"
    "MqZHyrfnaA8hbgzUOFdQc9mYbLki2JazxvmrIsqGQVYiww0PNxpAzVQ68C5O7Cpslc+czLbPmmJNa2mJpCsOKwIDAQAB";
// A well-formed public key of the wrong kind, used to show that parsing alone is not enough.
constexpr const char* kKeyEc =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0xn3msgpi6eGHx+BOkFWCGSXbWd/"
    "eape4eiFtZnJoQpl4WTMS2TYKTTPDHwSSmVR"
    "2KigHHN+oB2wbEZBQXEd8Q==";
constexpr const char* kMessage = "Quorvex build under test";
// 512 hex digits, which is 256 bytes: the signature length of an RSA-2048 key.
constexpr const char* kSigAHex =
    "591136296f15dac847c828c12621929910c0bd952a1231aa36da2455f74321b8bbf51713579c570272cc4f285fe243"
    "9a"
    "54a3455a88568c1bd9b2a1a4ffdfb979e3294e8570f647b1566da6eb32bc76bb6ca1fec6f78acd5f2d4c30fd1ce43e"
    "ef"
    "6f152ccc7a3db998c9441357b6c4669fdc345ea8b1a762c93ea168ae73e9687dd67afa265f126ceb570cd2811e17ab"
    "29"
    "6ea59ad84284e57a175e859b414aed3fee622f6d6a44bfb7db81a134a98533dd42d0c0c32dab849423a3c1f36982a1"
    "2e"
    "a44b478abb895c2b1d6d41e086411ca591c2f455fdb756e419ffe9b49805aa88c60e265fcfbcb6cfe10fd0032a9adc"
    "c8"
    "ab2d6d4ff04947074401c93e2dc3f4b7";
// The same message signed with the other RSA key.
constexpr const char* kSigBBase64 =
    "G7ckI1YAQaGgxjKIHA6d+bnK/yqGP9g/8j4XIel1vSAw/"
    "afCrrglmQqzZIrYYbEUHxZJWZf7JlXCDY1JOzRD0kXlE6jlfU+4bXpo"
    "Y5sXuZsudVqXfBLb7OT0jrxLaelF/3DqrVbLlkwJVHMHHyAgIQfITJQo96aWo9P3dnRfI7HKk9/"
    "Ylag26w2gPeR6wqD29fM4AoHc"
    "X2H0Ny3jpiSSFWzm2rx35j9WWDFca444l8LHJIJkU0gEvuwfP1BttP/yzME5w/"
    "CydmbbVadwxCdftNTGvAMlbg0Jet566lru0HCa"
    "kdNL/TqUJLnmZFtB0Y1Ta3RilZW3CHuputdUnCHnPQ==";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Lines of width characters joined by CR LF, as a signature file written by hand may be.
std::string wrapped(const std::string& s, size_t width) {
  std::string out;
  // substr clips at the end of the text, so the last line may be shorter than width; it gets its
  // CR LF as well.
  for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

TEST(UpdateVersions, CmpVerAndVerParts) {
  // Parts compare as numbers, so 2 is below 10, and missing parts count as 0, so 131.0 equals 131.
  // Empty parts are dropped: 1..2 equals 1.2, not 1.0.2. A part that does not read as a number is
  // 0, which puts 1.2x level with 1.0. A minus sign is read, so 1.-1 falls below 1.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v132", "131", 1},
      {"V132", "131", 1},
      {"131", "131", 0},
      {"131.0", "131", 0},
      {"0131", "131", 0},
      {"130.9", "131", -1},
      {"131.0.1", "131", 1},
      {"abc", "131", -1},
      {"", "0", 0},
      {"  ", "0.0", 0},
      {"1..2", "1.2", 0},
      {" 1 . 2 ", "1.2", 0},
      {"vv1.V2", "1.2", 0},
      {"1.2x", "1.0", 0},
      {"1.-1", "1", -1},
      {"2", "10", -1},
      {"99999999999999999999", "1", -1},  // does not read as a number: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; without that, two builds could each take the
    // other for newer.
    EXPECT_EQ(cmpVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(verParts(""), std::vector<long long>{0});
  // With nothing left after dropping empty parts, the result is still a single 0, so it is never
  // an empty list.
  EXPECT_EQ(verParts("..."), std::vector<long long>{0});
  EXPECT_EQ(verParts("v1.2.30"), (std::vector<long long>{1, 2, 30}));
}

TEST(UpdateSignature, KeysAsBuildsCarryThem) {
  auto key = parseUpdateKey(std::string("  ") + kKeyA + "\n");
  ASSERT_TRUE(key.ok()) << key.error();
  // 392 base64 characters without padding decode to 294 bytes, and the 256-byte modulus inside
  // them is 2048 bits.
  EXPECT_EQ(std::string(kKeyA).size(), 392u);
  EXPECT_EQ(key.value().modulusBytes(), 256u);

  EXPECT_EQ(parseUpdateKey("not base64!").error(), "内嵌公钥 base64 解不开: invalid base64 text");
  auto garbage = parseUpdateKey(base64Encode("not a key at all"));
  // Only the prefix is compared; what follows it is left open, as the parsing goes through a
  // different library on each platform.
  EXPECT_EQ(garbage.error().rfind("内嵌公钥解析失败: ", 0), 0u) << garbage.error();
  EXPECT_EQ(parseUpdateKey(kKeyEc).error(), "内嵌公钥不是 RSA");
  // A build made without a key refuses every update.
  EXPECT_EQ(parseUpdateKey("").error().rfind("内嵌公钥解析失败: ", 0), 0u);
}

TEST(UpdateSignature, SignatureTexts) {
  auto key = parseUpdateKey(kKeyA);
  ASSERT_TRUE(key.ok()) << key.error();
  const std::string hex = kSigAHex;
  const std::string raw = fromHex(hex).value();
  const std::string b64 = base64Encode(raw);
  // An empty expected text stands for an accepted signature; the loop maps a successful status to
  // the same value.
  const std::string ok;
  // White space is ignored, then 512 hex digits are read as hex and other text as base64. 384
  // bytes of x also encode to 512 characters, but these are not all hex digits, so the base64
  // reading wins and the length of 384 is reported. 510 hex digits fall to base64 too and fail
  // there, as 510 is not a multiple of 4.
  struct Case {
    std::string name, bytes, text, want;
  } cases[] = {
      {"hex", kMessage, hex, ok},
      {"hex in upper case", kMessage, upper(hex), ok},
      {"base64", kMessage, b64, ok},
      {"base64 over several lines", kMessage, wrapped(b64, 64), ok},
      {"blanks and tabs anywhere", kMessage,
       " \t" + hex.substr(0, 100) + " \n" + hex.substr(100) + "\t", ok},
      {"empty", kMessage, "", "签名文件为空"},
      {"only white space", kMessage, " \r\n\t ", "签名文件为空"},
      {"neither hex nor base64", kMessage, "#" + hex.substr(1),
       "签名解码失败(不是合法 base64/hex)"},
      {"512 characters of base64 are tried as base64", kMessage,
       base64Encode(std::string(384, 'x')), "签名长度不对(384 字节, 应为 256)"},
      {"255 bytes", kMessage, base64Encode(raw.substr(0, 255)), "签名长度不对(255 字节, 应为 256)"},
      {"hex of another length is not read as hex", kMessage, hex.substr(0, 510),
       "签名解码失败(不是合法 base64/hex)"},
      {"another key's signature", kMessage, kSigBBase64, "签名校验不通过(文件可能被篡改或不匹配)"},
      {"changed bytes", std::string(kMessage) + ".", hex, "签名校验不通过(文件可能被篡改或不匹配)"},
  };
  for (const auto& c : cases) {
    Status s = verifySignature(key, c.bytes, c.text);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.want) << c.name;
  }
  // A key that could not be read is the answer, whatever the signature.
  EXPECT_EQ(verifySignature(parseUpdateKey(kKeyEc), kMessage, hex).error(), "内嵌公钥不是 RSA");
}

TEST(UpdateDocument, VersionDocuments) {
  // A missing or null field reads as empty, and so does a document that is just null. A field of
  // the wrong type, an array, or text after the object is an error, while unknown members are
  // ignored.
  struct Case {
    const char* body;
    const char* version;
    const char* url;
    const char* note;
    bool ok;
  } cases[] = {
      {R"({"version":"132","url":"https://x/dl/Q.exe","note":"修复"})", "132", "https://x/dl/Q.exe",
       "修复", true},
      {R"({"version":"v133","size":123,"extra":{"a":[1]}})", "v133", "", "", true},
      {R"({"version":null})", "", "", "", true},
      {"null", "", "", "", true},
      {R"({"version":132})", "", "", "", false},
      {R"({"version":"132","note":false})", "", "", "", false},
      {R"(["132"])", "", "", "", false},
      {R"({"version":"132"} trailing)", "", "", "", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto info = decodeVersionInfo(c.body);
    // ASSERT rather than EXPECT, because reading the value of a failed result, or the error of a
    // good one, would make no sense below.
    ASSERT_EQ(info.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(info.error().rfind("版本信息格式不对: ", 0), 0u) << info.error();
      continue;
    }
    EXPECT_EQ(info.value().version, c.version);
    EXPECT_EQ(info.value().url, c.url);
    EXPECT_EQ(info.value().note, c.note);
  }
}

TEST(UpdateLog, LineFormAndRotationAtOneMebibyte) {
  // POSIX zone strings count westward, so CST-8 means UTC+8. 1700000000 is 22:13:20 UTC on 14
  // November, which the log shows as 06:13:20 on the 15th.
  test::TimeZoneScope china("CST-8");
  test::TempDir dir;
  const auto log = dir / "update.log";
  auto old = log;
  // Appending to the path gives update.log.old; replacing the extension would give update.old.
  old += ".old";
  appendUpdateLogLine(log, 1700000000, "自检: 发现新版 v132 (当前 v131)");
  EXPECT_EQ(platform::readFile(log).value(),
            "2023-11-15 06:13:20  自检: 发现新版 v132 (当前 v131)\r\n");

  // The size is tested before the new line is written, and only a log above the limit rotates. At
  // exactly the limit the line is still appended, leaving the file larger than the limit until the
  // next call.
  struct Case {
    uintmax_t size;
    bool hadOld, rotated;
  } cases[] = {{kUpdateLogLimit - 1, false, false},
               {kUpdateLogLimit, true, false},
               {kUpdateLogLimit + 1, false, true},
               {kUpdateLogLimit + 1, true, true}};
  for (const auto& c : cases) {
    // Clears what an earlier case left behind, so that hadOld alone decides whether an old log
    // exists.
    std::filesystem::remove(old);
    if (c.hadOld) {
      ASSERT_TRUE(platform::writeFileAtomic(old, "older", false));
    }
    const std::string before(c.size, 'x');
    ASSERT_TRUE(platform::writeFileAtomic(log, before, false));
    appendUpdateLogLine(log, 1700000000, "next");
    const std::string line = "2023-11-15 06:13:20  next\r\n";
    if (c.rotated) {
      EXPECT_EQ(platform::readFile(log).value(), line) << c.size;
      // The old log now holds the full previous content, so an existing one is overwritten, not
      // extended.
      EXPECT_EQ(platform::readFile(old).value(), before) << c.size;
    } else {
      EXPECT_EQ(platform::readFile(log).value(), before + line) << c.size;
      // Without a rotation an existing old log keeps its content, and none is created where there
      // was none.
      EXPECT_EQ(platform::readFile(old).value_or("(none)"), c.hadOld ? "older" : "(none)");
    }
  }
}

}  // namespace
}  // namespace qvx
