#include "exec/powershell.h"

#include <mutex>

#include "exec/native.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings/config.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace fs = std::filesystem;

PsResult psT(std::string_view script, std::chrono::milliseconds limit) {
  platform::ProcessSpec launch{"powershell",
                               {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                std::string(kPsPrefix) + std::string(script)}};
  launch.timeout = limit;
  launch.mergeStderr = false;
  auto r = platform::runProcess(launch);
  if (r.outcome == platform::ProcessOutcome::TimedOut)
    return PsResult{"", strf("PowerShell 执行超时(%s, 可能被安全软件拦截)", formatDuration(limit))};
  if (r.outcome == platform::ProcessOutcome::FailedToStart ||
      r.outcome == platform::ProcessOutcome::Stopped)
    return PsResult{"", r.error};
  PsResult res;
  res.text = r.out.empty() ? std::string(trimSpace(r.err)) : r.out;
  if (r.exitCode != 0) res.error = "exit status " + std::to_string(r.exitCode);
  return res;
}

std::string psMust(std::string_view script) {
  return psT(script, std::chrono::seconds(12)).text;
}

namespace {

// A path as the body of a single-quoted PowerShell string: backslashes doubled, then
// single quotes doubled.
std::string psQuotedPath(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string quoted;
  for (char c : out) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string psOutFileScript(std::string_view script, const std::string& outPath) {
  std::string out = psQuotedPath(outPath);
  std::string marker = psQuotedPath(outPath + ".run");
  std::string err = psQuotedPath(outPath + ".err");
  return std::string(script) + "\ntry { [System.IO.File]::WriteAllText('" + marker +
         "', 'ok') } catch {}\n" + "try { [System.IO.File]::WriteAllText('" + out +
         "', [string]$out) } catch { try { [System.IO.File]::WriteAllText('" + err +
         "', $_.Exception.Message) } catch {} }";
}

PsResult psOutFile(std::string_view script, std::chrono::milliseconds limit) {
  // One call at a time: the result files have the same names for every call.
  static std::mutex mu;
  std::lock_guard lock(mu);
  fs::path outPath = dataDir() / "psout.tmp";
  fs::path marker = outPath, errPath = outPath;
  marker += ".run";
  errPath += ".err";
  for (const auto& p : {outPath, marker, errPath}) removeQuietly(p);

  PsResult run = psT(psOutFileScript(script, platform::pathToUtf8(outPath)), limit);
  auto content = platform::readFile(outPath);
  if (content && !content->empty()) {
    for (const auto& p : {outPath, marker, errPath}) removeQuietly(p);
    return PsResult{*content, ""};
  }
  std::vector<std::string> parts;
  auto markerText = platform::readFile(marker);
  parts.push_back(markerText ? "run-marker=" + *markerText : "run-marker=缺失(脚本没跑到尾部)");
  auto errText = platform::readFile(errPath);
  if (errText && !errText->empty()) parts.push_back("写文件异常: " + *errText);
  std::string_view printed = trimSpace(run.text);
  if (!printed.empty()) parts.push_back("stdout: " + std::string(printed));
  if (run.failed()) parts.push_back("ERR: " + run.error);
  removeQuietly(marker);
  removeQuietly(errPath);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? " | " : "") + parts[i];
  return PsResult{"", joined};
}

std::string unb64(std::string_view text) {
  std::string stripped;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') stripped += c;
  if (stripped.empty()) return "";
  auto decoded = base64Decode(stripped);
  return decoded ? *decoded : stripped;
}

std::string asJSON(std::string_view text) {
  std::string s(trimSpace(unb64(text)));
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
  return std::string(trimSpace(s));
}

std::string asArray(std::string_view json) {
  std::string_view s = trimSpace(json);
  if (s.empty() || s == "null") return "[]";
  if (s.front() == '{') return "[" + std::string(s) + "]";
  return std::string(s);
}

bool hasNetSecurity() {
  static std::once_flag once;
  static bool present = false;
  std::call_once(once, [] {
    std::string out =
        runNative("powershell", {"-NoProfile", "-Command", std::string(kNetSecurityProbe)});
    present = toLowerAscii(out).find("yes") != std::string::npos;
  });
  return present;
}

}  // namespace qvx
