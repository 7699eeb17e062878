#include <gtest/gtest.h>

#include "control/request.h"
#include "util/json.h"

namespace qvx {
namespace {

TEST(Signature, MatchesIndependentlyComputedHmac) {
  // Computed outside the project with a standard HMAC-SHA256 implementation.
  EXPECT_EQ(hmacInput(1700000000, "n1", "info", ""), "1700000000\nn1\ninfo\n{}");
  EXPECT_EQ(signRequest("abc", 1700000000, "n1", "info", ""),
            "915ae35404ca52bb67ff49c4aa4097ffa38fa172b6a597ba7a89d5e8bdb29d64");
  EXPECT_EQ(signRequest("abc", 1700000000, "n1", "fw.ban",
                        "{ \"ip\" :\t\"1.2.3.4\",\n \"port\": \"3389\" }"),
            "29ddd76517d96c839b92d9af83b981b6059296f2f2be21ee2d4757323e023bb5");
}

TEST(Signature, ComparisonIgnoresCaseAndRejectsOtherLengths) {
  std::string sig = signRequest("tok", 5, "n", "info", "{}");
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hmacEqual("tok", "info", 5, "n", "{}", sig));
  EXPECT_TRUE(hmacEqual("tok", "info", 5, "n", "{}", upper));
  EXPECT_FALSE(hmacEqual("tok", "info", 5, "n", "{}", sig.substr(0, 63)));
  EXPECT_FALSE(hmacEqual("tok", "info", 5, "n", "{}", sig + "0"));
  EXPECT_FALSE(hmacEqual("tok2", "info", 5, "n", "{}", sig));
  EXPECT_FALSE(hmacEqual("tok", "info", 6, "n", "{}", sig));
}

TEST(ArgsText, CompactsWithoutChangingAnythingElse) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", "{}"},
      {"{}", "{}"},
      {" { \"b\" : 1 ,\t\"a\" : [ 1 , 2 ] }\r\n", "{\"b\":1,\"a\":[1,2]}"},
      {"{\"s\": \"a b\\t\\\" c\"}", "{\"s\":\"a b\\t\\\" c\"}"},
      {"{\"n\": 1.50e+2, \"u\": \"\\u00e9\"}", "{\"n\":1.50e+2,\"u\":\"\\u00e9\"}"},
      {"null", "null"},
      {"{bad", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(argsText(c.raw), c.want) << c.raw;
}

TEST(ReqMsgParse, FieldsTypesAndKeyCase) {
  auto m =
      parseReqMsg(R"({"CMD":"info","Ts":17,"nonce":"n","args":{"a" : 1},"HMAC":"ab","extra":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "info");
  EXPECT_EQ(m->ts, 17);
  EXPECT_EQ(m->nonce, "n");
  EXPECT_EQ(m->args, "{\"a\" : 1}");
  EXPECT_EQ(m->hmac, "ab");

  auto noArgs = parseReqMsg(R"({"cmd":"x"})");
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(noArgs->args, "");

  const char* malformed[] = {
      R"({"cmd":"info","ts":"17"})",
      R"({"cmd":"info","ts":17.0})",
      R"({"cmd":"info","ts":1e3})",
      R"({"cmd":5})",
      R"({"nonce":["a"]})",
      R"({"hmac":true})",
      R"({"ts":9223372036854775808})",
      R"([])",
      R"("text")",
      R"({"cmd":"info")",
      "",
      "QVX2 abc",
  };
  for (const char* line : malformed) EXPECT_FALSE(parseReqMsg(line)) << line;
}

TEST(Replies, EnvelopeBytes) {
  EXPECT_EQ(okReply(Json{{"b", 1}, {"a", "x"}}), R"({"ok":true,"data":{"a":"x","b":1}})");
  EXPECT_EQ(errorReply("未知命令: x"), R"({"ok":false,"error":"未知命令: x"})");
  EXPECT_EQ(kReplyNoOutput, R"j({"ok":false,"error":"agent 无输出(内部异常)"})j");
  EXPECT_EQ(kReplyCaughtFault, R"j({"ok":false,"error":"agent 内部错误(已捕获)"})j");
  EXPECT_EQ(kReplyEncodeFailure, R"({"ok":false,"error":"序列化失败"})");
}

TEST(RequestLine, KeysInOrderArgsCompactedAndSigned) {
  std::string line = encodeRequestLine("abc", "info", 1700000000, "n1", " { } ");
  EXPECT_EQ(line,
            "{\"cmd\":\"info\",\"ts\":1700000000,\"nonce\":\"n1\",\"args\":{},"
            "\"hmac\":\"915ae35404ca52bb67ff49c4aa4097ffa38fa172b6a597ba7a89d5e8bdb29d64\"}\n");
}

}  // namespace
}  // namespace qvx
