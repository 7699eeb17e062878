#pragma once
// The messages of an update log, for comparison.
#include <filesystem>
#include <string>
#include <vector>

namespace qvx::test {

// Each line's message without its time stamp, the two blanks after it and the CR LF;
// fails the test on a line of another form. Empty when the log does not exist.
std::vector<std::string> updateLogMessages(const std::filesystem::path& log);

}  // namespace qvx::test
