// Claiming a directory another user made or planted files in, and holding a file that must
// not change. Changing owners needs root, which the test machines have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/files.h"
#include "platform/ownership.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using platform::DirAccess;

constexpr uid_t kOtherUser = 65534;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void make(const fs::path& p, const std::string& text, uid_t owner, mode_t mode) {
  std::ofstream(p) << text;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class Claim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
  test::TempDir tmp_;
};

TEST_F(Claim, AnotherUsersDirectoryIsTakenWithEverythingInIt) {
  const fs::path dir = tmp_ / "Quorvex";
  fs::create_directories(dir / "sub");
  ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  make(dir / "config.json", R"({"token":"planted"})", kOtherUser, 0666);
  make(dir / "sub" / "note.txt", "x", kOtherUser, 0666);
  // What links inside point at stays as it was: only the names inside go.
  const fs::path outside = tmp_ / "system-file";
  make(outside, "system", kOtherUser, 0644);
  fs::create_symlink(outside, dir / "bans.json");
  fs::create_hard_link(outside, dir / "geo.cache");

  auto claimed = platform::claimDirectory(dir, DirAccess::Private);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_TRUE(claimed.value());
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, mode_t>>{{dir, 0700},
                                                {dir / "config.json", 0600},
                                                {dir / "sub", 0700},
                                                {dir / "sub" / "note.txt", 0600}}) {
    struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "bans.json")));
  EXPECT_FALSE(fs::exists(dir / "geo.cache"));
  EXPECT_EQ(platform::readFile(dir / "config.json"), R"({"token":"planted"})");
  struct stat target = statOf(outside);
  EXPECT_EQ(target.st_uid, kOtherUser);
  EXPECT_EQ(target.st_mode & 07777, 0644u);

  // Once claimed, nothing in it is another user's.
  claimed = platform::claimDirectory(dir, DirAccess::Private);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed.value());
}

TEST_F(Claim, OwnMissingAndProgramDirectories) {
  // A missing directory is made, with its parents; a program directory is readable.
  const fs::path dir = tmp_ / "Program Files" / "Quorvex";
  auto claimed = platform::claimDirectory(dir, DirAccess::Program);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed.value());
  make(dir / "Quorvex.exe", "MZ", 0, 0700);
  claimed = platform::claimDirectory(dir, DirAccess::Program);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed.value());
  EXPECT_EQ(statOf(dir).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(dir / "Quorvex.exe").st_mode & 07777, 0755u);
}

TEST_F(Claim, LinksAndFilesAreRefused) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "Quorvex");
  make(tmp_ / "file", "x", 0, 0600);
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"Quorvex", ": 是符号链接"}, {"file", ": 不是目录"}}) {
    auto claimed = platform::claimDirectory(tmp_ / name, DirAccess::Private);
    ASSERT_FALSE(claimed.ok()) << name;
    EXPECT_EQ(claimed.error(), (tmp_ / name).string() + why);
  }
  EXPECT_EQ(statOf(tmp_ / "elsewhere").st_mode & 07777, statOf(tmp_.path()).st_mode & 07777)
      << "the link's target is left alone";
}

TEST(HeldFile, HoldsOnlyTheContentWritten) {
  test::TempDir tmp;
  const fs::path file = tmp / "Quorvex.update.exe";
  ASSERT_TRUE(platform::writeProgramFile(file, "MZ verified"));
  EXPECT_TRUE(platform::holdFileWithContent(file, "MZ verified").ok());
  for (const char* other : {"MZ verifie", "MZ verified!", "MZ swapped!"}) {
    auto held = platform::holdFileWithContent(file, other);
    ASSERT_FALSE(held.ok()) << other;
    EXPECT_EQ(held.error(), "文件内容与写入的不一致");
  }
  EXPECT_FALSE(platform::holdFileWithContent(tmp / "missing.exe", "MZ").ok());
}

}  // namespace
}  // namespace qvx
