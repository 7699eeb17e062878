#pragma once
// The component test binary doubles as the child process of the runner tests.
#include <string>
#include <vector>

namespace qvx::test {

// Path of this test binary, to start it again as a child.
std::string selfPath();

// "--child" followed by a mode: exit N | print OUT ERR | sleep SECONDS |
// sleep-with-grandchild SECONDS | echo-stdin.
std::vector<std::string> childArgs(std::vector<std::string> mode);

}  // namespace qvx::test
