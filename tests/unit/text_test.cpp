/*
 * Checks the text helpers on literal inputs: trimming and splitting, printf-like formatting, UTF-8
 * and UTF-16 conversion, JSON scanning and the last line of script output. The cases are
 * independent and share no state. Many sit at the edge of an encoding, where handling bytes
 * instead of characters would give a different result.
 */
#include <gtest/gtest.h>

#include "util/format.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf.h"

namespace qvx {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n abc \v\f"), "abc");
  EXPECT_EQ(trimSpace("\u3000\u00a0x y\u2028\u0085"), "x y");
  EXPECT_EQ(trimSpace("\u200b"), "\u200b") << "zero-width space is not white space";
  EXPECT_EQ(trimSpace("中文"), "中文");
  // A byte that is not valid UTF-8 is kept and does not stop the trimming of the space after it.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(SplitFields, RunsOfWhiteSpace) {
  auto f = splitFields("  QVX1 \t pass\u3000x ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "QVX1");
  EXPECT_EQ(f[1], "pass");
  EXPECT_EQ(f[2], "x");
  // Unlike splitFields, splitAll keeps the empty piece between two separators.
  EXPECT_EQ(splitAll("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Format, Verbs) {
  EXPECT_EQ(strf("已封 %s (仅远程端口 %d)", "1.2.3.4", 3389), "已封 1.2.3.4 (仅远程端口 3389)");
  // List items are joined by one space, so the empty middle item shows up as two spaces.
  EXPECT_EQ(strf("%v|%v", true, std::vector<std::string>{"a", "", "b"}), "true|[a  b]");
  // %.3s counts characters, not bytes: three of these take nine bytes. The added 0.0001 lifts
  // 1.005 clear of the rounding boundary, since its binary value lies slightly below it and would
  // print as 1.00.
  EXPECT_EQ(strf("%.3s|%q|%.2f|100%%", "中文字符", "a\"b", 1.005 + 0.0001),
            "中文字|\"a\\\"b\"|1.01|100%");
  EXPECT_EQ(strf("%d %d"), "%!d(MISSING) %!d(MISSING)");
  // %q shows what cannot be seen: controls, odd spaces, invisible marks, broken UTF-8.
  EXPECT_EQ(strf("%q", "a\\b\tc\x01\x7f"), R"("a\\b\tc\x01\x7f")");
  EXPECT_EQ(strf("%q", "1.2\u30003.4\u200b\ufeff中\xff"), R"("1.2\u30003.4\u200b\ufeff中\xff")");
}

TEST(Format, DurationsAndNumbers) {
  using std::chrono::milliseconds;
  EXPECT_EQ(formatDuration(milliseconds(12000)), "12s");
  EXPECT_EQ(formatDuration(milliseconds(70000)), "1m10s");
  EXPECT_EQ(formatDuration(milliseconds(45000)), "45s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatNumber(10.0), "10");
  EXPECT_EQ(formatNumber(12.5), "12.5");
  EXPECT_EQ(formatNumber(0.01), "0.01");
  EXPECT_EQ(formatNumber(3.07), "3.07");
}

TEST(Utf16, ConversionAndFixedBuffers) {
  EXPECT_EQ(utf16ToUtf8(u"以太网 2"), "以太网 2");
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\U0001F600");
  // A high surrogate without its partner becomes U+FFFD, and the letter after it survives.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"a"), "\uFFFDa");
  EXPECT_EQ(utf8ToUtf16("以太网"), u"以太网");
  const char16_t buf[6] = {u'a', u'b', 0, u'c', u'd', u'e'};
  EXPECT_EQ(utf16ToString(buf, 6), "ab");
  // A buffer filled to the end has no terminator, so the length must stop the read.
  const char16_t full[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(utf16ToString(full, 3), "xyz");
}

// Ill-formed UTF-8 never turns into another character: each maximal bad subpart is one
// U+FFFD (overlong forms of '"', '\\' and '/' included).
TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters) {
  const std::u16string R(1, char16_t(0xFFFD));
  // The number of replacements follows from where a sequence turns bad. After E0 the byte 80 is
  // not allowed, so E0 80 AF gives three, while E4 B8 is a valid beginning cut short and gives
  // one. The literal "a\xFF" is split before "b" because the hex escape would otherwise swallow
  // that letter.
  struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC0\xA2", R + R},                  // overlong '"'
      {"\xC1\x9C", R + R},                  // overlong '\\'
      {"\xE0\x80\xAF", R + R + R},          // overlong '/'
      {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong '/' in four bytes
      {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE4\xB8", R},          // cut short at the end
      {"\xE4\xB8x", R + u"x"},  // cut short before a letter
      {"a\xFF"
       "b",
       u"a" + R + u"b"},
      {"\xEF\xBF\xBD", R},  // a real U+FFFD stays one
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_TRUE(validUtf8("中文 \xEF\xBF\xBD ok"));
  EXPECT_FALSE(validUtf8("\xC0\xAF"));
  EXPECT_FALSE(validUtf8("\xD6\xD0\xCE\xC4"));  // GBK 中文
  // The four GBK bytes are replaced one by one, while the quotes and the valid character after
  // them stay unchanged.
  EXPECT_EQ(repairUtf8("\"\xD6\xD0\xCE\xC4\" \xE4\xB8\xAD"),
            "\"\uFFFD\uFFFD\uFFFD\uFFFD\" \xE4\xB8\xAD");
}

TEST(JsonHelpers, NestingDepthSkipsStrings) {
  // Depth is the deepest nesting reached, not a total: "[[]][[[]]]" gives 3. An escaped quote does
  // not end a string, so the brackets after it stay uncounted.
  struct {
    const char* text;
    size_t depth;
  } cases[] = {{"1", 0},           {"[]", 1},          {R"({"a":[{}]})", 3},
               {R"(["[[[["])", 1}, {R"(["\"[["])", 1}, {"[[]][[[]]]", 3}};
  for (const auto& c : cases) EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.text;
}

TEST(JsonHelpers, RawMembersKeepValueText) {
  auto m = rawObjectMembers(R"( { "a\u0062" : [1, {"x": "}"}] , "n": 1.0e2 } )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].key, "ab");
  EXPECT_EQ((*m)[0].value, R"([1, {"x": "}"}])");
  EXPECT_EQ((*m)[1].value, "1.0e2");
  EXPECT_FALSE(rawObjectMembers("[1]"));
  EXPECT_FALSE(rawObjectMembers("{\"a\":}"));
  // Json sorts object keys, so a comes out before b whatever the insertion order.
  EXPECT_EQ(dumpIndented(Json{{"b", 1}, {"a", Json::array({1, 2})}}),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
}

TEST(Text, ScriptMarkersCountOnlyAsTheLastLine) {
  struct {
    const char* out;
    bool ok;
  } cases[] = {
      {"ok", true},
      {"ok\r\n", true},
      {"WARNING: slow\r\nok\r\n\r\n", true},
      {"  ok  ", true},
      {"ERR: the token is not ok", false},
      {"ok\r\nERR: denied", false},
      {"invoke failed", false},
      {"OK", false},
      {"", false},
  };
  // The last non-blank line, trimmed, must equal the marker exactly. "invoke failed" contains ok
  // and is still refused.
  for (const auto& c : cases) EXPECT_EQ(lastLineIs(c.out, "ok"), c.ok) << c.out;
  EXPECT_EQ(lastLine("a\nb \r\n"), "b");
}

}  // namespace
}  // namespace qvx
