#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "component/child_modes.h"
#include "platform/env.h"
#include "platform/process.h"

namespace qvx::test {

std::string selfPath() {
  return platform::executablePath().value().string();
}

std::vector<std::string> childArgs(std::vector<std::string> mode) {
  mode.insert(mode.begin(), "--child");
  return mode;
}

namespace {

int runChild(int argc, char** argv) {
  std::string mode = argv[2];
  if (mode == "exit") return std::atoi(argv[3]);
  if (mode == "print") {
    std::fputs(argv[3], stdout);
    std::fflush(stdout);
    std::fputs(argv[4], stderr);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    return 0;
  }
  if (mode == "sleep-with-grandchild") {
    // The grandchild holds the output pipe too; both must be ended on time.
    if (::fork() == 0) {
      ::execl(argv[0], argv[0], "--child", "sleep", argv[3], nullptr);
      ::_exit(127);
    }
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
    return 0;
  }
  if (mode == "echo-stdin") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  return 99;
}

}  // namespace
}  // namespace qvx::test

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return qvx::test::runChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
