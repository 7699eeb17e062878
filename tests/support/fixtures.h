#pragma once
// The real tool outputs in the shared fixtures folder.
#include <string>

namespace qvx::test {

// The content of a fixture file; fails the test when it cannot be read.
std::string fixture(const std::string& name);

}  // namespace qvx::test
