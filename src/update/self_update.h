#pragma once
// Self-update: a newer build is downloaded with its signature, verified in memory,
// written beside the running executable as "Quorvex.update.exe" and started with
// "--self-replace" and the installed path, to swap the files while the service is
// stopped (self_replace.h). Started by the agent.update command or the background check.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/files.h"
#include "util/json.h"
#include "util/result.h"

namespace qvx {

// What an update works with. thisBuild() gives the values this build was made with and
// the running executable.
struct UpdateContext {
  std::string origin;               // the download server, an https origin
  Result<platform::PublicKey> key;  // the signing key, or the error of reading it
  std::filesystem::path target;     // the installed executable the update replaces
  bool legacy = false;              // online update switched off
};
UpdateContext thisBuild();

// Source labels, at the start of an update's log lines.
inline constexpr std::string_view kByCommand = "客户端指令";
inline constexpr std::string_view kByBackgroundCheck = "后台自检";

inline constexpr std::string_view kUpdateExeName = "Quorvex.update.exe";
inline constexpr std::string_view kLegacyRefusal =
    "本版本(老机兼容版)已关闭在线更新, 避免更新到新编译器包后系统起不来";

struct PreparedUpdate {
  std::filesystem::path path;  // the verified new build, beside the target
  std::string version;         // its own version, else the hint, else "?"
  std::string reported;        // its own version, "" when it gave none
  platform::HeldFile held;     // no one writes the file until the replacement runs
};

// The server's "/dl/Quorvex.exe", the build an update takes when no address is given.
std::string defaultBuildAddress(const UpdateContext& ctx);

// Downloads the build at address (the server's "/dl/Quorvex.exe" when empty) and its
// signature at address + ".sig", verifies it and only then writes it beside the target.
Result<PreparedUpdate> prepareSelfUpdate(const UpdateContext& ctx, std::string_view address,
                                         std::string_view hint);

// The first line of what the program prints for "--version" within 6 s, when it is 1 to
// 16 bytes long; "" otherwise.
std::string probeExeVersion(const std::filesystem::path& exe);

// Whether a build that reports this version (probeExeVersion) is newer than the running
// one; never for a build that reports none.
bool newerThanRunning(std::string_view reported);

// Starts newExe detached with "--self-replace" and target, in the target's directory;
// once more without the detaching flags when that fails.
Status spawnReplaceHelper(const std::filesystem::path& newExe, const std::filesystem::path& target);

// A whole update up to the start of the replacement process; the result object of
// agent.update. A build that is not newer than the running one by its own word is
// refused. Every outcome is logged under the label.
Result<Json> doSelfUpdate(const UpdateContext& ctx, std::string_view address, std::string_view hint,
                          std::string_view label);

// The two halves of doSelfUpdate, each logged under the label: the verified build
// written and probed, and the replacement process started on it.
Result<PreparedUpdate> prepareLogged(const UpdateContext& ctx, std::string_view address,
                                     std::string_view hint, std::string_view label);
Result<Json> startPreparedUpdate(const UpdateContext& ctx, const PreparedUpdate& prepared,
                                 std::string_view label);

// One background check: updates when the version document names a newer version and the
// build downloaded for it says it is newer too. An offer whose build is not newer is
// discarded and remembered (update_offer.h), and so is one that was rolled back.
void selfCheckOnce(const UpdateContext& ctx);

// Waits for the duration; false when stop was requested first.
using Pause = std::function<bool(std::stop_token, std::chrono::seconds)>;

inline constexpr std::chrono::seconds kSettingRecheck{900};

// The background task: 120 s, then a check every selfUpdateHours hours, or a new look at
// the setting every 900 s while it is off; until stop is requested. Returns at once in
// a legacy build.
void selfUpdateLoop(std::stop_token stop);
// The loop with its parts given: the context (the key parsed) is made for each check
// only, so an idle agent has not set up the crypto library.
void runSelfUpdateLoop(std::stop_token stop, bool legacy,
                       const std::function<UpdateContext()>& context, const Pause& pause);

}  // namespace qvx
