#include "support/winsim.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env.h"
#include "platform/process.h"

namespace qvx::test {

WinsimScope::WinsimScope(std::string toolsDir, std::string exe, const std::string& lang,
                         const std::string& firstOnPath)
    : exe_(std::move(exe)) {
  std::string path = toolsDir + ":" + platform::getEnv("PATH").value_or("/usr/bin:/bin");
  if (!firstOnPath.empty()) path = firstOnPath + ":" + path;
  set("PATH", path);
  set("WINSIM_STATE", state_.path().string());
  set("WINSIM_LANG", lang);
  set("WINSIM_ADMIN", "1");
  run({"reset"});
}

WinsimScope::~WinsimScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    platform::setEnv(it->name, it->had ? it->value : "");
}

void WinsimScope::set(const std::string& name, const std::string& value) {
  auto old = platform::getEnv(name);
  saved_.push_back(Saved{name, old.value_or(""), old.has_value()});
  platform::setEnv(name, value);
}

std::string WinsimScope::run(const std::vector<std::string>& args, const std::string& input) const {
  platform::ProcessSpec launch{exe_, args};
  launch.input = input;
  launch.timeout = std::chrono::seconds(30);
  launch.mergeStderr = false;
  auto r = platform::runProcess(launch);
  EXPECT_EQ(r.exitCode, 0) << "winsim failed: " << r.out << r.err;
  return r.out;
}

Json WinsimScope::rules() const {
  return parseJson(run({"dump", "rules"})).value_or(Json::array());
}

std::vector<Json> WinsimScope::rulesNamed(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& r : rules())
    if (r.value("name", "") == name) out.push_back(r);
  return out;
}

Json WinsimScope::profiles() const {
  return parseJson(run({"dump", "profiles"})).value_or(Json::object());
}

std::vector<std::string> WinsimScope::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(state_.path() / "calls.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qvx::test
