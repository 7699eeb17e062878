#include <gtest/gtest.h>

#include "exec/powershell.h"
#include "util/base64.h"

namespace qvx {
namespace {

TEST(PsText, PrefixIsFixed) {
  EXPECT_EQ(kPsPrefix.size(), 114u);
  EXPECT_EQ(kPsPrefix.back(), ' ');
}

TEST(PsText, Unb64) {
  EXPECT_EQ(unb64(base64Encode("héllo wörld, a longer text to wrap")),
            "héllo wörld, a longer text to wrap");
  std::string wrapped = base64Encode("[{\"a\":1}]");
  wrapped.insert(4, "\r\n\t ");
  EXPECT_EQ(unb64(wrapped), "[{\"a\":1}]");
  EXPECT_EQ(unb64(""), "");
  EXPECT_EQ(unb64(" \t\r\n "), "");
  EXPECT_EQ(unb64("Get-NetFirewallRule : Access\r\n is denied."),
            "Get-NetFirewallRule:Accessisdenied.");
  EXPECT_EQ(unb64("YWJj"), "abc");
  EXPECT_EQ(unb64("YWI"), "YWI") << "the closing = is required";
  EXPECT_EQ(unb64("YW=j"), "YW=j");
}

TEST(PsText, AsJsonAndAsArray) {
  EXPECT_EQ(asJSON(base64Encode("\xEF\xBB\xBF [1] \n")), "[1]");
  EXPECT_EQ(asJSON(base64Encode("null")), "null");
  EXPECT_EQ(asJSON("Access is denied.\r\n"), "Accessisdenied.") << "not base64: passed on";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"null", "[]"},     {"", "[]"},      {"  \n", "[]"}, {" {\"a\":1} ", "[{\"a\":1}]"},
               {"[1,2]", "[1,2]"}, {"oops", "oops"}};
  for (const auto& c : cases) EXPECT_EQ(asArray(c.in), c.out) << c.in;
}

TEST(PsText, OutFileEpilogue) {
  EXPECT_EQ(
      psOutFileScript("$out = 1", "C:\\ProgramData\\Quo'rvex\\psout.tmp"),
      "$out = 1\n"
      "try { [System.IO.File]::WriteAllText('C:\\\\ProgramData\\\\Quo''rvex\\\\psout.tmp.run', "
      "'ok') } catch {}\n"
      "try { [System.IO.File]::WriteAllText('C:\\\\ProgramData\\\\Quo''rvex\\\\psout.tmp', "
      "[string]$out) } catch { try { [System.IO.File]::WriteAllText("
      "'C:\\\\ProgramData\\\\Quo''rvex\\\\psout.tmp.err', $_.Exception.Message) } catch {} }");
}

}  // namespace
}  // namespace qvx
