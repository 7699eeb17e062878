// Settings read while the process has no descriptor left.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "settings/config.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

// Takes every descriptor left under a small limit; gives them back when destroyed.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit small = before_;
    small.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &small);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

// A flood of connections can use up the descriptors while the settings file is still being
// read again on every load (it was just written). Such a load once gave the defaults with a
// new token, so every request failed its check and a save would have lost the settings.
TEST(ConfigFile, ALoadWithNoDescriptorLeftKeepsTheLastReading) {
  test::DataDirScope scope;
  scope.writeConfig(R"({"port":2345,"token":"kept","threshold":9})");
  ASSERT_EQ(loadConfig().token, "kept");

  Config during;
  {
    NoDescriptorLeft flood;
    during = loadConfig();
  }

  EXPECT_EQ(during.token, "kept");
  EXPECT_EQ(during.port, 2345);
  EXPECT_EQ(during.threshold, 9);
}

}  // namespace
}  // namespace qvx
