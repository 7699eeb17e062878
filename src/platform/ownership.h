#pragma once
// Claiming the directories the installed service trusts: the data directory (settings and
// token) and the program directory (the executable the service runs as SYSTEM). A user
// who made either before installation, or planted a file or link in it, must keep no way
// to change what the service reads or runs.
#include <filesystem>

#include "util/result.h"

namespace qvx::platform {

// Who may use a claimed directory: SYSTEM and Administrators only, or those two with
// everyone reading and running what it holds (a program directory).
enum class DirAccess { Private, Program };

// Makes the directory (and its parents) when it is missing. Refuses a directory that is
// a link (Windows: a reparse point) or not a directory. Otherwise it becomes owned by
// Administrators (Linux: by this user) with the access given, and so does everything in
// it; links and files with more than one name inside are deleted, since claiming them
// would claim what they point at. The value is true when anything in it was owned by
// another user or was deleted: what it holds may have been planted. Windows counts
// SYSTEM, Administrators and the installing user as its own; Linux root and this user.
Result<bool> claimDirectory(const std::filesystem::path& dir, DirAccess access);

}  // namespace qvx::platform
