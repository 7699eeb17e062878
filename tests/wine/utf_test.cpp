// UTF-8 <-> UTF-16 conversion, checked against the system's own converter, and paths
// with non-ASCII names through the Windows file API.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "util/utf.h"

namespace qvx {
namespace {

std::u16string systemToUtf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return std::u16string(w.begin(), w.end());
}

std::string systemToUtf8(const std::u16string& s) {
  auto* w = reinterpret_cast<const wchar_t*>(s.data());
  int n = WideCharToMultiByte(CP_UTF8, 0, w, int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct Valid {
  std::string utf8;
  std::u16string utf16;
};

class ValidText : public testing::TestWithParam<Valid> {};

TEST_P(ValidText, RoundTripsAndAgreesWithTheSystem) {
  const Valid& v = GetParam();
  EXPECT_EQ(utf8ToUtf16(v.utf8), v.utf16);
  EXPECT_EQ(utf16ToUtf8(v.utf16), v.utf8);
  EXPECT_EQ(utf8ToUtf16(v.utf8), systemToUtf16(v.utf8));
  EXPECT_EQ(utf16ToUtf8(v.utf16), systemToUtf8(v.utf16));
}

INSTANTIATE_TEST_SUITE_P(
    Utf, ValidText,
    testing::Values(Valid{"", u""}, Valid{"plain ASCII ~", u"plain ASCII ~"},
                    Valid{"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},               // été
                    Valid{"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},         // 中文
                    Valid{"\xEF\xBF\xBF", u"\uFFFF"},                           // last BMP
                    Valid{"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},  // U+1F600
                    Valid{"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},  // U+10FFFF
                    Valid{"a\xF0\x90\x80\x80z", std::u16string{'a', 0xD800, 0xDC00, 'z'}}));

struct Broken {
  std::u16string utf16;
  std::string utf8;
};

class UnpairedSurrogate : public testing::TestWithParam<Broken> {};

TEST_P(UnpairedSurrogate, BecomesReplacementCharacter) {
  EXPECT_EQ(utf16ToUtf8(GetParam().utf16), GetParam().utf8);
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Utf, UnpairedSurrogate,
    testing::Values(Broken{std::u16string{0xD800}, kFffd},                        // high at the end
                    Broken{std::u16string{'a', 0xDC00, 'b'}, "a" + kFffd + "b"},  // lone low
                    Broken{std::u16string{0xD83D, 'x'}, kFffd + "x"},             // high, no low
                    Broken{std::u16string{0xDE00, 0xD83D}, kFffd + kFffd},        // reversed pair
                    Broken{std::u16string{0xD83D, 0xD83D, 0xDE00},  // high, then a pair
                           kFffd + "\xF0\x9F\x98\x80"}));

TEST(Utf, BadUtf8BytesBecomeReplacementCharacter) {
  EXPECT_EQ(utf8ToUtf16("\xFF"), std::u16string{0xFFFD});
  EXPECT_EQ(utf8ToUtf16("a\xC3"), (std::u16string{'a', 0xFFFD}));
  EXPECT_EQ(utf8ToUtf16("\x80z"), (std::u16string{0xFFFD, 'z'}));
}

TEST(Utf, FixedBufferStopsAtFirstZero) {
  const char16_t withZero[] = {'a', 0x4E2D, 0, 'x', 'y'};
  EXPECT_EQ(utf16ToString(withZero, 5), "a\xE4\xB8\xAD");
  const char16_t full[] = {'a', 'b', 'c'};
  EXPECT_EQ(utf16ToString(full, 3), "abc");
}

TEST(Utf, NonAsciiFileNamesRoundTripThroughTheFileSystem) {
  wintest::TempDir dir;
  const std::string name = "\xE6\x95\xB0\xE6\x8D\xAE \xF0\x9F\x98\x80 caf\xC3\xA9.json";
  std::filesystem::path path = dir.path() / platform::pathFromUtf8(name);
  ASSERT_TRUE(platform::writeFileAtomic(path, "{}", false));
  auto names = wintest::listDirectory(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(platform::pathToUtf8(names[0]), name);
  EXPECT_EQ(platform::readFile(dir.path() / names[0]), "{}");
  EXPECT_EQ(platform::pathFromUtf8(platform::pathToUtf8(path)), path);
}

}  // namespace
}  // namespace qvx
