#include "exec/native.h"
#include "install/service_install.h"
#include "platform/process.h"
#include "settings/admin.h"
#include "util/format.h"
#include "util/print.h"
#include "util/text.h"

namespace qvx {

namespace {

// netsh in the operator's console: no time limit, output and errors together.
platform::ProcessResult netsh(std::vector<std::string> args) {
  args.insert(args.begin(), {"advfirewall", "firewall"});
  return platform::runProcess({"netsh", std::move(args)});
}

}  // namespace

void doAddFw(const std::vector<std::string>& args, int64_t port) {
  if (requireAdmin(args)) return;
  (void)netsh({"delete", "rule", "name=Quorvex", "dir=in"});
  auto added = netsh({"add", "rule", "name=Quorvex", "dir=in", "action=allow", "protocol=TCP",
                      strf("localport=%d", port), "profile=any"});
  if (added.outcome != platform::ProcessOutcome::Exited || added.exitCode != 0) {
    std::string why = added.outcome == platform::ProcessOutcome::Exited
                          ? strf("exit status %d", added.exitCode)
                          : added.error;
    println(strf("❌ 放行防火墙端口 %d 失败: %v %s", port, why, decodeOEM(added.out)));
    return;
  }
  std::string shown = decodeOEM(netsh({"show", "rule", "name=Quorvex", "dir=in"}).out);
  if (shown.empty() || netshNoMatch(shown))
    println(strf("❌ 放行防火墙端口 %d 后回读不到规则 —— 请检查安全软件是否拦截", port));
  else
    println(strf("✅ 已放行防火墙入站 TCP %d(已回读确认)", port));
}

}  // namespace qvx
