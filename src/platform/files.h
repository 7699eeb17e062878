#pragma once
// Files and directories that hold secrets. "Private" means readable only by the owner on
// Linux (mode 0700/0600) and only by SYSTEM and Administrators on Windows (a protected
// access list without inherited entries).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvx::platform {

// Converts between UTF-8 text and paths.
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// What tells one version of a file from another without reading it: size, modification
// and change (Windows: creation) times, and the file's identity where the system has one.
// modified is in Unix milliseconds on both systems.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0, changed = 0;
  uint64_t id = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of an existing file, or nullopt.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Restricts an existing directory to private access; false on failure.
bool makeDirectoryPrivate(const std::filesystem::path& dir);

// Writes the whole file through a temporary file in the same directory that is renamed
// over the old one, so readers see the old or the new content, never a part. With
// privateAccess the file is created private. Fails with the system's reason (the old file
// stays).
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       bool privateAccess);

// The temporary name writeFileAtomic writes through: the path with ".tmp" and random hex.
std::filesystem::path atomicTempPath(const std::filesystem::path& path);
// Removes temporary files of that pattern left by a writer that was killed mid-save (those
// older than any save in progress could be).
void removeStaleTemps(const std::filesystem::path& path);

// Writes a program file whole, like writeFileAtomic, that everyone may read and run and
// only its owner, SYSTEM and Administrators may change (Linux: mode 0755; Windows: its own
// protected access list, not what the directory hands down), since the service runs it as
// SYSTEM. Fails with the reason.
Status writeProgramFile(const std::filesystem::path& path, std::string_view data);

// Copies a program file whole to a new name, replacing a file of that name; written like
// writeProgramFile. Fails with the system's reason.
Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file held open for reading while it must not change: on Windows no one else may write
// it meanwhile (it may still be renamed or deleted); Linux has no such lock and only keeps
// it open. Closed when the last copy goes.
struct HeldFile {
  std::shared_ptr<void> handle;
};
// Opens the file so and checks that it holds exactly the data given. Fails with the
// reason, or when the content differs.
Result<HeldFile> holdFileWithContent(const std::filesystem::path& path, std::string_view data);

// Renames a file, replacing a file of the new name. Fails with the system's reason.
Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; one that does not exist counts as deleted. Fails with the reason.
Status removeFile(const std::filesystem::path& path);

}  // namespace qvx::platform
