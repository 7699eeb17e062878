#pragma once
// The machine's processes as /proc shows them, for tests that check what a stop left
// running. Linux only.
#include <filesystem>
#include <string>
#include <vector>

namespace qvx::test {

// The processes whose environment holds exactly this entry ("NAME=value").
std::vector<int> processesWithEnv(const std::string& entry);

// The processes that have this file mapped; under Wine, the ones running that executable
// (a path through a symbolic link names the same file).
std::vector<int> processesMapping(const std::filesystem::path& file);

}  // namespace qvx::test
