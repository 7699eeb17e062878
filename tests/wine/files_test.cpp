// Private directories and files, and whole-file replacement, read back through the
// Windows security API.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <set>

#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/win32/security.h"

namespace qvx {
namespace {

struct Entry {
  std::string sid;  // string form, such as S-1-5-18
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
};

struct AccessList {
  bool read = false;
  bool isProtected = false;
  std::vector<Entry> entries;
};

AccessList readAccessList(const std::filesystem::path& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision) && dacl) {
    out.read = true;
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      Entry e;
      e.type = header->AceType;
      e.flags = header->AceFlags;
      if (e.type == ACCESS_ALLOWED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        e.mask = allowed->Mask;
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
          e.sid = platform::pathToUtf8(text);
          LocalFree(text);
        }
      }
      out.entries.push_back(e);
    }
  }
  LocalFree(sd);
  return out;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string sddl(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  LPWSTR text = nullptr;
  std::string out = "(unconvertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = platform::pathToUtf8(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool grantsEveryone(const AccessList& acl) {
  for (const auto& e : acl.entries)
    if (e.sid == "S-1-1-0") return true;
  return false;
}

// What the file system kept of a private access list. Windows keeps the list itself:
// protected, with exactly SYSTEM and Administrators at full control and the given
// inheritance flags. Wine keeps no access lists; it maps them onto the Unix permission
// bits and builds a list from those when asked, so all that shows there is that
// everyone else lost access.
void expectPrivate(const std::filesystem::path& path, BYTE flags) {
  AccessList acl = readAccessList(path);
  ASSERT_TRUE(acl.read) << platform::pathToUtf8(path);
  EXPECT_FALSE(grantsEveryone(acl)) << sddl(path);
  if (underWine()) return;
  EXPECT_TRUE(acl.isProtected) << sddl(path);
  ASSERT_EQ(acl.entries.size(), 2u) << sddl(path);
  std::set<std::string> sids;
  for (const auto& e : acl.entries) {
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(e.mask & FILE_ALL_ACCESS, DWORD(FILE_ALL_ACCESS)) << e.sid;
    EXPECT_EQ(e.flags, flags) << e.sid;
    sids.insert(e.sid);
  }
  EXPECT_EQ(sids, (std::set<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

struct Descriptor {
  bool inheritable;
  std::wstring sddl;
  bool usersMayRun = false;
};

class PrivateDescriptor : public testing::TestWithParam<Descriptor> {};

TEST_P(PrivateDescriptor, IsProtectedWithOnlySystemAndAdministrators) {
  platform::win::PrivateSecurity security(GetParam().inheritable, GetParam().usersMayRun);
  ASSERT_TRUE(security.ok());
  ASSERT_TRUE(IsValidSecurityDescriptor(security.descriptor()));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      security.descriptor(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring got(text);
  LocalFree(text);
  // The expected list read and printed by the same functions, however they spell a mask.
  PSECURITY_DESCRIPTOR want = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      GetParam().sddl.c_str(), SDDL_REVISION_1, &want, nullptr));
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      want, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  LocalFree(want);
  std::wstring wanted(text);
  LocalFree(text);
  EXPECT_EQ(got, wanted);
}

// P: protected; OICI: inherited by files and subdirectories; FA: full control; SY: SYSTEM;
// BA: the local Administrators group.
INSTANTIATE_TEST_SUITE_P(
    Files, PrivateDescriptor,
    testing::Values(Descriptor{true, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
                    Descriptor{false, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
                    // A program: BU, Users, read and run it.
                    Descriptor{false, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true}));

TEST(Files, PrivateDirectoryHasOnlySystemAndAdministrators) {
  wintest::TempDir dir;
  auto before = readAccessList(dir.path());
  ASSERT_TRUE(before.read);
  ASSERT_FALSE(before.isProtected);
  // Under Wine the check below means something only when everyone had access before.
  if (underWine()) {
    ASSERT_TRUE(grantsEveryone(before)) << sddl(dir.path());
  }
  ASSERT_TRUE(platform::makeDirectoryPrivate(dir.path()));
  expectPrivate(dir.path(), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

TEST(Files, PrivateFileHasOnlySystemAndAdministrators) {
  // In an ordinary directory, whose entries a new file would otherwise inherit.
  wintest::TempDir dir;
  ASSERT_TRUE(platform::writeFileAtomic(dir / L"plain.json", "{}", false));
  if (underWine()) {
    ASSERT_TRUE(grantsEveryone(readAccessList(dir / L"plain.json"))) << sddl(dir / L"plain.json");
  }
  auto path = dir / L"secret.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, "{\"token\":\"x\"}", true));
  EXPECT_EQ(platform::readFile(path), "{\"token\":\"x\"}");
  expectPrivate(path, 0);
  EXPECT_EQ(wintest::listDirectory(dir.path()),
            (std::vector<std::wstring>{L"plain.json", L"secret.json"}));
}

// The new build of a self-update, which the service runs as SYSTEM: its own access list,
// never one that lets everyone change it, whatever its directory hands down.
TEST(Files, ProgramFileIsChangedOnlyBySystemAndAdministrators) {
  wintest::TempDir dir;
  ASSERT_TRUE(platform::writeFileAtomic(dir / L"plain.json", "{}", false));
  auto path = dir / L"Quorvex.update.exe";
  ASSERT_TRUE(platform::writeProgramFile(path, "MZ"));
  EXPECT_EQ(platform::readFile(path), "MZ");
  AccessList acl = readAccessList(path);
  ASSERT_TRUE(acl.read);
  EXPECT_FALSE(grantsEveryone(acl)) << sddl(path);
  if (underWine()) return;
  EXPECT_TRUE(acl.isProtected) << sddl(path);
  EXPECT_EQ(acl.entries.size(), 3u) << sddl(path);
}

TEST(Files, PrivateWriteMakesAnExistingFilePrivate) {
  wintest::TempDir dir;
  auto path = dir / L"config.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, "old", false));
  EXPECT_FALSE(readAccessList(path).isProtected);
  ASSERT_TRUE(platform::writeFileAtomic(path, "new", true));
  EXPECT_EQ(platform::readFile(path), "new");
  expectPrivate(path, 0);
}

struct Replace {
  std::string before;
  std::string after;
};

class AtomicReplace : public testing::TestWithParam<Replace> {};

TEST_P(AtomicReplace, LeavesOnlyTheNewContent) {
  wintest::TempDir dir;
  auto path = dir / L"bans.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, GetParam().before, false));
  ASSERT_EQ(platform::readFile(path), GetParam().before);
  ASSERT_TRUE(platform::writeFileAtomic(path, GetParam().after, false));
  EXPECT_EQ(platform::readFile(path), GetParam().after);
  EXPECT_EQ(wintest::listDirectory(dir.path()), std::vector<std::wstring>{L"bans.json"});
}

INSTANTIATE_TEST_SUITE_P(Files, AtomicReplace,
                         testing::Values(Replace{"a long old content that is longer", "short"},
                                         Replace{"", std::string("bin\0ary\r\n\xff", 10)},
                                         Replace{"x", ""},
                                         Replace{"old", std::string(300000, 'z')}));

TEST(Files, ReplacingAFileHeldOpenLeavesNoPartialState) {
  // A reader that shares delete access, as readFile does. Whether the rename may replace
  // a file that is still open depends on the system; either way the file holds the old
  // or the new content and no temporary file is left behind.
  wintest::TempDir dir;
  auto path = dir / L"limit.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, "old", false));
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  bool replaced = platform::writeFileAtomic(path, "new", false).ok();
  char buf[8] = {};
  DWORD n = 0;
  ReadFile(reader, buf, sizeof buf, &n, nullptr);
  CloseHandle(reader);
  EXPECT_EQ(std::string(buf, n), "old");
  EXPECT_EQ(platform::readFile(path), replaced ? "new" : "old");
  EXPECT_EQ(wintest::listDirectory(dir.path()), std::vector<std::wstring>{L"limit.json"});
  // Once the reader is gone the replacement goes through.
  EXPECT_TRUE(platform::writeFileAtomic(path, "newer", false));
  EXPECT_EQ(platform::readFile(path), "newer");
}

TEST(Files, FailedReplaceKeepsTheOldAndRemovesTheTemporaryFile) {
  wintest::TempDir dir;
  // A directory cannot be replaced by a file.
  ASSERT_TRUE(CreateDirectoryW((dir / L"taken").c_str(), nullptr));
  ASSERT_TRUE(platform::writeFileAtomic(dir / L"taken" / L"inner", "keep", false));
  Status failed = platform::writeFileAtomic(dir / L"taken", "data", false);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty()) << "the system's reason";
  EXPECT_FALSE(platform::writeFileAtomic(dir / L"taken", "data", true));
  EXPECT_EQ(wintest::listDirectory(dir.path()), std::vector<std::wstring>{L"taken"});
  EXPECT_EQ(platform::readFile(dir / L"taken" / L"inner"), "keep");
  EXPECT_FALSE(platform::writeFileAtomic(dir / L"absent" / L"x.json", "data", false));
}

TEST(Files, ReadFileFailsOnMissingFilesAndDirectories) {
  wintest::TempDir dir;
  EXPECT_EQ(platform::readFile(dir / L"none"), std::nullopt);
  EXPECT_EQ(platform::readFile(dir.path()), std::nullopt);
}

std::string ownerOf(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  LPWSTR text = nullptr;
  std::string out = "(unconvertible)";
  if (ConvertSidToStringSidW(owner, &text)) {
    out = platform::pathToUtf8(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// A directory claimed for the service: owned by Administrators with a private list, and
// so is what it holds; a second name of a file elsewhere is deleted rather than claimed.
TEST(Files, ClaimedDirectoryBelongsToAdministrators) {
  wintest::TempDir dir;
  const auto data = dir / L"Quorvex";
  ASSERT_TRUE(CreateDirectoryW(data.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((data / L"sub").c_str(), nullptr));
  ASSERT_TRUE(platform::writeFileAtomic(data / L"config.json", "{}", false));
  ASSERT_TRUE(platform::writeFileAtomic(data / L"sub" / L"note.txt", "x", false));
  ASSERT_TRUE(platform::writeFileAtomic(dir / L"outside.txt", "kept", false));
  ASSERT_TRUE(
      CreateHardLinkW((data / L"geo.cache").c_str(), (dir / L"outside.txt").c_str(), nullptr));

  auto claimed = platform::claimDirectory(data, platform::DirAccess::Private);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_TRUE(claimed.value()) << "a second name was deleted";
  EXPECT_EQ(GetFileAttributesW((data / L"geo.cache").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::readFile(dir / L"outside.txt"), "kept");
  expectPrivate(data, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  expectPrivate(data / L"config.json", 0);
  expectPrivate(data / L"sub" / L"note.txt", 0);
  if (!underWine()) {
    for (const auto& path : {data, data / L"config.json", data / L"sub"})
      EXPECT_EQ(ownerOf(path), "S-1-5-32-544") << platform::pathToUtf8(path);
  }
  claimed = platform::claimDirectory(data, platform::DirAccess::Private);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed.value());

  auto file = platform::claimDirectory(data / L"config.json", platform::DirAccess::Private);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), platform::pathToUtf8(data / L"config.json") + ": 不是目录");
  auto made =
      platform::claimDirectory(dir / L"Program Files" / L"Quorvex", platform::DirAccess::Program);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_FALSE(made.value());
}

// The verified new build, held from its check until it runs: no one may write it
// meanwhile, yet the replacement can move it into place.
TEST(Files, HeldFileCannotBeWrittenButMoves) {
  wintest::TempDir dir;
  const auto path = dir / L"held.txt";
  ASSERT_TRUE(platform::writeProgramFile(path, "verified"));
  EXPECT_FALSE(platform::holdFileWithContent(path, "verifiee").ok());
  auto held = platform::holdFileWithContent(path, "verified");
  ASSERT_TRUE(held.ok()) << held.error();
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_TRUE(platform::renameFile(path, dir / L"moved.txt"));
  EXPECT_EQ(platform::readFile(dir / L"moved.txt"), "verified");
}

}  // namespace
}  // namespace qvx
