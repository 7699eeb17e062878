/*
 * Takes an update from download to the start of the process that swaps the files. doSelfUpdate
 * runs the whole path: prepareSelfUpdate fetches build and signature, verifies them in memory,
 * writes the file, holds it and asks it for its version; startPreparedUpdate then launches it. The
 * PreparedUpdate carries the hold on the file, so it has to stay alive until the launch has
 * returned. Errors come back as results, and the logged variants also write them to the update
 * log.
 */
#include "update/self_update.h"

#include "platform/files.h"
#include "platform/process.h"
#include "settings/self_path.h"
#include "settings/version.h"
#include "update/fetch.h"
#include "update/signature.h"
#include "update/update_log.h"
#include "update/version_compare.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr size_t kMinBuildSize = 65536;
constexpr size_t kMaxBuildSize = 64 * 1024 * 1024;
constexpr size_t kMaxSignatureSize = 65536;
constexpr std::chrono::seconds kSignatureLimit{30};
constexpr std::chrono::seconds kProbeLimit{6};
constexpr size_t kMaxVersionText = 16;

}  // namespace

// A key that could not be read does not stop this call: its error travels in the context as far as
// verifySignature.
UpdateContext thisBuild() {
  return UpdateContext{std::string(updateOrigin), getUpdatePubKey(), ownExecutablePath(),
                       legacyBuild == "1"};
}

std::string defaultBuildAddress(const UpdateContext& ctx) {
  return ctx.origin + "/dl/Quorvex.exe";
}

Result<PreparedUpdate> prepareSelfUpdate(const UpdateContext& ctx, std::string_view address,
                                         std::string_view hint) {
  std::string url(trimSpace(address));
  if (url.empty()) url = defaultBuildAddress(ctx);
  if (!url.starts_with("https://")) return Error{"下载地址必须是 https://"};
  // Zero selects the 180 s default. A build above 64 MiB arrives cut short, so its signature
  // cannot match.
  auto exe = fetchUpdateBytes(url, kMaxBuildSize, std::chrono::seconds(0));
  if (!exe) return Error{"下载 exe 失败: " + exe.error()};
  // A short body, such as an error page sent with status 200, ends here before the signature is
  // requested.
  if (exe.value().size() < kMinBuildSize)
    return Error{strf("下载的文件异常(仅 %d 字节)", exe.value().size())};
  auto sig = fetchUpdateBytes(url + ".sig", kMaxSignatureSize, kSignatureLimit);
  if (!sig) return Error{"下载签名失败: " + sig.error()};
  if (Status s = verifySignature(ctx.key, exe.value(), sig.value()); !s)
    return Error{"验签失败, 拒绝更新: " + s.error()};

  // Verified: only now does anything reach the disk.
  auto path = ctx.target.parent_path() / kUpdateExeName;
  if (Status s = platform::writeProgramFile(path, exe.value()); !s)
    return Error{strf("写临时文件失败(%s): %v", platform::pathToUtf8(path), s.error())};
  // Held from here until the replacement process has started, and checked once held: what
  // runs as SYSTEM is exactly what was verified.
  auto held = platform::holdFileWithContent(path, exe.value());
  if (!held) {
    (void)platform::removeFile(path);
    return Error{strf("写入的新文件(%s)核对失败: %v", platform::pathToUtf8(path), held.error())};
  }
  // The new build is executed here for the first time, which is why this has to follow both the
  // verification and the hold.
  std::string reported = probeExeVersion(path);
  std::string_view version = reported;
  // The hint fills in only the displayed version. With no reported version and the hint "132",
  // version is "132" but reported stays empty, and doSelfUpdate refuses the build.
  if (version.empty()) version = trimSpace(hint);
  if (version.empty()) version = "?";
  return PreparedUpdate{path, std::string(version), reported, std::move(held).value()};
}

std::string probeExeVersion(const std::filesystem::path& exe) {
  platform::ProcessSpec launch{platform::pathToUtf8(exe), {"--version"}};
  launch.input = "";
  launch.timeout = kProbeLimit;
  auto r = platform::runProcess(launch);
  if (r.outcome != platform::ProcessOutcome::Exited || r.exitCode != 0) return "";
  std::string_view text = trimSpace(r.out);
  // The text is trimmed before the cut, so leading blank lines don't count as the first line:
  // "\r\n132\r\nmore" gives "132". Without a line break, substr keeps everything.
  text = trimSpace(text.substr(0, text.find_first_of("\r\n")));
  return text.size() <= kMaxVersionText ? std::string(text) : "";
}

bool newerThanRunning(std::string_view reported) {
  // The empty check keeps a build without a version from reaching cmpVer. An equal version is not
  // newer, so "131" over "131" is refused.
  return !reported.empty() && cmpVer(reported, agentVersion) == 1;
}

Status spawnReplaceHelper(const std::filesystem::path& newExe,
                          const std::filesystem::path& target) {
  platform::DetachedSpec launch{
      newExe, {"--self-replace", platform::pathToUtf8(target)}, target.parent_path()};
  // When both attempts fail, the caller sees only the second one's error.
  if (platform::startDetached(launch)) return {};
  launch.detach = false;
  return platform::startDetached(launch);
}

Result<PreparedUpdate> prepareLogged(const UpdateContext& ctx, std::string_view address,
                                     std::string_view hint, std::string_view label) {
  auto prepared = prepareSelfUpdate(ctx, address, hint);
  if (!prepared)
    updateLog(strf("%s: 更新中止(保持 v%s 原样): %v", label, agentVersion, prepared.error()));
  return prepared;
}

Result<Json> startPreparedUpdate(const UpdateContext& ctx, const PreparedUpdate& prepared,
                                 std::string_view label) {
  const auto& path = prepared.path;
  if (Status s = spawnReplaceHelper(path, ctx.target); !s) {
    (void)platform::removeFile(path);
    updateLog(strf("%s: 拉起替换 helper 失败: %v", label, s.error()));
    return Error{"拉起替换进程失败: " + s.error()};
  }
  updateLog(strf("%s: v%s → v%s 已验签就位(%s), 服务即将自动重启", label, agentVersion,
                 prepared.version, platform::pathToUtf8(path)));
  // "started" means that the replacement process was launched, not that the swap succeeded; that
  // process does its work after this result is returned and writes its outcome to the update log.
  return Json{{"started", true},
              {"oldVersion", std::string(agentVersion)},
              {"newVersion", prepared.version},
              {"note", "验签通过, 服务即将自动重启完成替换"}};
}

Result<Json> doSelfUpdate(const UpdateContext& ctx, std::string_view address, std::string_view hint,
                          std::string_view label) {
  // This comes first, so a legacy build downloads nothing.
  if (ctx.legacy) return Error{std::string(kLegacyRefusal)};
  auto prepared = prepareLogged(ctx, address, hint, label);
  if (!prepared) return Error{prepared.error()};
  // The build itself says what it is: an older or equal one would be a downgrade.
  const std::string& reported = prepared.value().reported;
  if (!newerThanRunning(reported)) {
    (void)platform::removeFile(prepared.value().path);
    std::string refusal = reported.empty() ? std::string("下载的新文件报不出版本号, 拒绝更新")
                                           : strf("下载的新文件自报 v%s, 不比当前 v%s 新, 拒绝更新",
                                                  reported, agentVersion);
    updateLog(strf("%s: 更新中止(保持 v%s 原样): %s", label, agentVersion, refusal));
    return Error{refusal};
  }
  // prepared is still in scope during this call, which keeps the file held until the replacement
  // process has started.
  return startPreparedUpdate(ctx, prepared.value(), label);
}

}  // namespace qvx
