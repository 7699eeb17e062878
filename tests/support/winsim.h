#pragma once
// A simulated Windows machine for one test: winsim with a state directory of its own, in
// one language, its tool names first on PATH for this process and its children.
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/json.h"

namespace qvx::test {

class WinsimScope {
 public:
  // toolsDir holds the tool names, exe is winsim itself; firstOnPath goes before toolsDir
  // (another stand-in that is to shadow winsim's tool of the same name).
  WinsimScope(std::string toolsDir, std::string exe, const std::string& lang = "en",
              const std::string& firstOnPath = "");
  ~WinsimScope();
  WinsimScope(const WinsimScope&) = delete;
  WinsimScope& operator=(const WinsimScope&) = delete;

  // Runs "winsim <args>" with that standard input and returns its output; fails the test
  // on a non-zero exit.
  std::string run(const std::vector<std::string>& args, const std::string& input = "") const;
  // The rule store.
  Json rules() const;
  // The rules of exactly that (English) name.
  std::vector<Json> rulesNamed(const std::string& name) const;
  Json profiles() const;
  // Every tool run so far, "<tool> <args>" each, oldest first.
  std::vector<std::string> calls() const;

 private:
  struct Saved {
    std::string name, value;
    bool had = false;
  };
  void set(const std::string& name, const std::string& value);

  std::string exe_;
  TempDir state_;
  std::vector<Saved> saved_;
};

}  // namespace qvx::test
