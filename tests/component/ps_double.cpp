#include "component/ps_double.h"

#include <gtest/gtest.h>

#include "exec/powershell.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/base64.h"
#include "util/text.h"

namespace qvx::test {

namespace fs = std::filesystem;

PsDouble::PsDouble() {
  platform::setEnv("PSDOUBLE_DIR", dir_.path().string());
}

PsDouble::~PsDouble() {
  platform::setEnv("PSDOUBLE_DIR", "");
}

void PsDouble::answer(const std::vector<Json>& runs) {
  fs::remove(dir_.path() / "next-response");
  Json r{{"probe", out("yes\r\n")}, {"responses", runs}};
  ASSERT_TRUE(platform::writeFileAtomic(dir_.path() / "response.json", dumpCompact(r), false));
  fs::remove(dir_.path() / "calls.jsonl");
}

std::vector<std::string> PsDouble::scripts() const {
  std::vector<std::string> s;
  for (const auto& line :
       splitAll(platform::readFile(dir_.path() / "calls.jsonl").value_or(""), '\n')) {
    if (line.empty()) continue;
    Json call = parseJson(line).value();
    if (call.size() != 5) continue;  // the probe
    std::string text = call[4];
    EXPECT_TRUE(text.starts_with(kPsPrefix)) << text;
    s.push_back(text.substr(kPsPrefix.size()));
  }
  return s;
}

Json PsDouble::out(const std::string& text) {
  return Json{{"stdout", text}};
}

Json PsDouble::printsJson(const std::string& json) {
  return Json{{"stdout", base64Encode(json) + "\r\n"}};
}

Json PsDouble::printsNames(const std::vector<std::string>& names) {
  return Json{{"stdout", base64Encode(joinAll(names, "\n")) + "\r\n"}};
}

}  // namespace qvx::test
