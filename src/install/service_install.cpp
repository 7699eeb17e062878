#include "install/service_install.h"

#include <system_error>
#include <thread>

#include "exec/native.h"
#include "firewall/listing.h"
#include "install/clip.h"
#include "install/install_text.h"
#include "platform/app_event_log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/process.h"
#include "platform/service.h"
#include "settings/admin.h"
#include "settings/config.h"
#include "settings/self_path.h"
#include "settings/service_names.h"
#include "settings/version.h"
#include "update/self_update.h"
#include "util/format.h"
#include "util/print.h"

namespace qvx {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Service;
using platform::ServiceManager;

constexpr const char* kProgramName = "Quorvex.exe";
constexpr const char* kLogonAuditGuid = "{0CCE9215-69AE-11D9-BED3-505054503030}";

std::string separator() {
  std::string line;
  for (int i = 0; i < 30; ++i) line += "─";
  return line;
}

// Removes an installed service and waits (up to 30 s) until its name is free again: the
// manager deletes a service only once it has stopped and its last handle is closed, and
// a service of the same name cannot be created before.
void removeInstalled(ServiceManager& scm) {
  auto old = scm.open(kServiceName);
  if (!old) return;
  (void)old.value().stop();
  (void)old.value().remove();
  old.value().close();
  std::this_thread::sleep_for(600ms);
  for (int i = 0; i < 100 && scm.open(kServiceName).ok(); ++i) std::this_thread::sleep_for(300ms);
}

// The executable the service will run, copied beside its final name until the old
// service has let go of that.
struct StagedProgram {
  fs::path target, staged;  // staged is empty when this executable already is the target
};

Result<StagedProgram> stageProgram() {
  const fs::path dir = programDirPath();
  if (dir.empty()) return Error{"找不到 Program Files 目录(环境变量 ProgramFiles 为空)"};
  auto claimed = platform::claimDirectory(dir, platform::DirAccess::Program);
  if (!claimed) return Error{"程序目录不能用: " + claimed.error()};
  StagedProgram program{dir / kProgramName, {}};
  std::error_code ec;
  const fs::path running = ownExecutablePath();
  const bool runningThere = fs::equivalent(running, program.target, ec);
  // A folder someone else had made, or filled, may hold libraries the service would load
  // first: everything but the running executable goes, also on a reinstall from there.
  // Links in it are gone already (claimDirectory deletes them), so nothing outside goes.
  if (claimed.value()) {
    std::vector<fs::path> planted;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (!(runningThere && fs::equivalent(entry.path(), running, ec)))
        planted.push_back(entry.path());
    for (const auto& path : planted)
      if (fs::remove_all(path, ec) == static_cast<std::uintmax_t>(-1))
        return Error{strf("程序目录里有别的用户放的文件, 删不掉(%s): %s",
                          platform::pathToUtf8(path), ec.message())};
  }
  if (runningThere) return program;
  program.staged = dir / (std::string(kProgramName) + ".new");
  if (Status s = platform::copyProgramFile(running, program.staged); !s)
    return Error{strf("复制程序到 %s 失败: %s", platform::pathToUtf8(program.staged), s.error())};
  return program;
}

// Deletes what install and self-update put in the program directory, unless this is the
// executable that runs from there.
void removeProgramFiles() {
  const fs::path dir = programDirPath();
  std::error_code ec;
  if (dir.empty() || fs::equivalent(ownExecutablePath().parent_path(), dir, ec)) return;
  for (const char* suffix : {"", ".old", ".new"})
    (void)platform::removeFile(dir / (std::string(kProgramName) + suffix));
  (void)platform::removeFile(dir / kUpdateExeName);
  fs::remove(dir, ec);  // only when nothing else is in it
}

void printTokenLines(int64_t port, const std::string& token) {
  println(separator());
  println(strf("  监听端口 : %d", port));
  println("  token    : " + token);
  writeTokenFile(token);
  if (copyClip(token)) println("  ✅ token 已【复制到剪贴板】, 直接粘到 Tavimor 就行");
  println("  (也写到了: " + platform::pathToUtf8(tokenFile()) + ")");
  println(separator());
  println(
      "⚠ Windows 10 / Server 2016 及以上: "
      "请把本目录加入杀毒软件白名单(否则防火墙/日志功能可能被拦)");
  println("查看状态: Quorvex.exe --status");
  println(strf("自测控制: Quorvex.exe --ctl 127.0.0.1:%d %s fw.list", port, token));
}

}  // namespace

fs::path programDirPath() {
  std::string programFiles = platform::getEnv("ProgramFiles").value_or("");
  return programFiles.empty() ? fs::path() : platform::pathFromUtf8(programFiles) / "Quorvex";
}

void doInstall(const std::vector<std::string>& args, int64_t port) {
  if (requireAdmin(args)) return;
  // Nothing in the data directory is trusted before it is the administrators' alone.
  auto claimed = platform::claimDirectory(dataDirPath(), platform::DirAccess::Private);
  if (!claimed) {
    println("❌ 数据目录不能用: " + claimed.error());
    return;
  }
  Config cfg = loadConfig();
  cfg.port = port;
  if (claimed.value()) {
    // Its owner could read or set the token: it is no secret any more.
    cfg.token.clear();
    println("⚠ 数据目录里原有别的用户的文件或链接, 已收回给管理员, token 已换新");
  }
  if (cfg.token.empty()) cfg.token = randHex(16);
  // Without saved settings the service would draw a new token at every start.
  if (Status s = saveConfig(cfg); !s) {
    println("❌ " + s.error());
    return;
  }
  auto program = stageProgram();
  if (!program) {
    println("❌ " + program.error());
    return;
  }
  std::string exe = platform::pathToUtf8(program.value().target);
  println(strf("安装服务: %s --service %d", exe, port));

  auto scm = ServiceManager::connect();
  if (!scm) {
    println("❌ 连服务管理器失败: " + scm.error());
    return;
  }
  removeInstalled(scm.value());
  // The old service has stopped: its executable can be replaced now.
  if (const fs::path& staged = program.value().staged; !staged.empty()) {
    if (Status s = platform::renameFile(staged, program.value().target); !s) {
      (void)platform::removeFile(staged);
      println(strf("❌ 放置程序文件 %s 失败: %s", exe, s.error()));
      return;
    }
  }
  platform::ServiceDefinition def{kServiceName,
                                  "Quorvex (Velmora 带宽监控)",
                                  serviceDescription(port),
                                  exe,
                                  {"--service", std::to_string(port)}};
  auto created = scm.value().create(def);
  if (!created) {
    println("❌ 创建服务失败: " + created.error());
    return;
  }
  Service& svc = created.value();
  (void)svc.setRecovery({{true, 5s}, {true, 10s}}, 86400);
  // The Application log's viewer finds the text of the agent's events in the installed
  // executable's message table.
  if (Status s = platform::registerAppEventSource(program.value().target); !s)
    println("⚠ 登记事件日志来源失败(不影响封禁, 封禁记录照常写 bans.log): " + s.error());

  doAddFw(args, port);
  std::string audit = runNative("auditpol", {"/set", std::string("/subcategory:") + kLogonAuditGuid,
                                             "/success:enable", "/failure:enable"});
  if (auditpolReportsSuccess(audit))
    println("已开启登录审核(登录日志/攻击来源需要)");
  else
    println("⚠ 开登录审核失败(防火墙功能不受影响, 登录日志可能没数据): " + audit);

  if (Status s = svc.start(); !s)
    println("⚠ 启动服务: " + s.error());
  else
    println("✅ 服务已启动");
  printTokenLines(port, cfg.token);
}

void doUninstall(const std::vector<std::string>& args) {
  if (requireAdmin(args)) return;
  if (auto scm = ServiceManager::connect()) {
    if (auto svc = scm.value().open(kServiceName)) {
      auto state = svc.value().queryState();
      if (state && state.value() != platform::kServiceStopped) {
        (void)svc.value().stop();
        std::this_thread::sleep_for(800ms);
      }
      (void)svc.value().remove();
    }
  }
  if (Status s = platform::removeAppEventSource(); !s)
    println("⚠ 删除事件日志来源失败: " + s.error());
  (void)platform::runProcess(
      {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Quorvex"}});
  (void)platform::runProcess({"reg",
                              {"delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                               "/v", "Quorvex", "/f"}});
  removeProgramFiles();
  println("✅ 已卸载: 服务已删 / 防火墙放行规则已清。");
  println("(注: 防爆破封的 RdpBlock-* 规则未动; 要清可手动删, 或先解封)");
}

void doStatus() {
  println("══ Quorvex 状态 ══");
  std::string state = "未安装";
  if (auto scm = ServiceManager::connect()) {
    if (auto svc = scm.value().open(kServiceName)) {
      if (auto st = svc.value().queryState()) state = stateStr(st.value());
    }
  }
  Config cfg = loadConfig();
  println("服务: " + state);
  println(strf("端口: %d   版本: %s", cfg.port, agentVersion));
  println(strf("自动封禁: %v (阈值 %d / 窗口 %d分 / 封 %d分)", cfg.autoBanEnabled, cfg.threshold,
               cfg.windowMin, cfg.banMinutes));
  if (cfg.allowedIPs && !cfg.allowedIPs->empty())
    println(strf("来源白名单: %v", *cfg.allowedIPs));
  else
    println("来源白名单: 不限定(靠 token)");
  auto bans = fwBanList();
  if (bans) println("已封 IP: " + banRowsText(bans.value()));
}

}  // namespace qvx
