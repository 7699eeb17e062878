#pragma once
// The second half of a self-update, run by the new build ("--self-replace <target>"): it
// stops the service, copies the installed executable to "<target>.old", moves itself over
// it in one replacing move, starts the service on it and, once the service has kept
// running and answering for the hold, removes the backup. Every step goes to the update
// log. Whatever fails, the service is started again, on the old build when the new one
// cannot be put in place, does not start or does not keep running; a stop that takes
// longer than 30 s ends the update, and the service is started again once it has stopped.
#include <filesystem>
#include <string_view>

#include "update/new_build_hold.h"

namespace qvx {

inline constexpr std::string_view kSelfReplaceUsage =
    "用法: Quorvex.exe --self-replace <目标exe路径>";

// The replacement of the running build; argument is the target as given on the command
// line (double quotes at either end are removed).
void runSelfReplace(std::string_view argument);

// runSelfReplace with the new build's path given, every wait through sleep and the hold
// the new build must stand (new_build_hold.h).
void runSelfReplaceFrom(const std::filesystem::path& ownPath, std::string_view argument,
                        const Sleep& sleep, const HoldTimes& hold = {});

}  // namespace qvx
