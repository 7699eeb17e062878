// Whole-file replacement and the temporary files it leaves when a writer is killed.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, StaleTemporaryFilesOfTheSamePatternAreRemoved) {
  test::TempDir dir;
  const fs::path file = dir.path() / "bans.json";
  auto make = [](const fs::path& p, std::chrono::minutes age) {
    std::ofstream(p) << "partial";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  make(dir.path() / "bans.json.tmp4242-0", std::chrono::minutes(60));    // a killed save
  make(dir.path() / "bans.json.tmp0123abcd", std::chrono::minutes(0));   // one in progress
  make(dir.path() / "config.json.tmp4242-1", std::chrono::minutes(60));  // another file's
  make(dir.path() / "bans.json.old", std::chrono::minutes(60));          // not the pattern

  ASSERT_TRUE(platform::writeFileAtomic(file, "[]", false));
  EXPECT_EQ(platform::readFile(file).value_or(""), "[]");
  EXPECT_FALSE(fs::exists(dir.path() / "bans.json.tmp4242-0"));
  EXPECT_TRUE(fs::exists(dir.path() / "bans.json.tmp0123abcd"));
  EXPECT_TRUE(fs::exists(dir.path() / "config.json.tmp4242-1"));
  EXPECT_TRUE(fs::exists(dir.path() / "bans.json.old"));
}

TEST(AtomicWrite, TemporaryNamesAreRandom) {
  const fs::path file = "C:/data/config.json";
  fs::path a = platform::atomicTempPath(file), b = platform::atomicTempPath(file);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename().string().rfind("config.json.tmp", 0), 0u);
  EXPECT_EQ(a.filename().string().size(), std::string("config.json.tmp").size() + 16);
}

}  // namespace
}  // namespace qvx
