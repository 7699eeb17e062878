// Many automatic bans at once: one run of the firewall tool for all of them and one
// listing to read them back, so a wave of attackers is blocked in seconds, not one netsh
// run after another.
#include <map>
#include <optional>
#include <unordered_set>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "firewall/listing.h"
#include "firewall/names.h"
#include "platform/files.h"
#include "settings/config.h"
#include "util/text.h"

namespace qvx {

namespace {

// A run of many changes gets the single change's limit and a little more per change.
std::chrono::milliseconds batchLimit(size_t changes) {
  return std::chrono::seconds(12) + std::chrono::milliseconds(100) * int64_t(changes);
}

// Scripts go on the command line, which Windows bounds at 32,767 characters.
constexpr size_t kMostScriptChars = 20'000;

// The names of the ban rules listed now; nullopt when the listing did not come.
std::optional<std::unordered_set<std::string>> netshBanRuleNames() {
  auto names = netshShowRuleNames(kBanRulePrefix);
  if (!names) return std::nullopt;
  return std::unordered_set<std::string>(names.value().begin(), names.value().end());
}

// The netsh way: one listing, one script of the missing rules, one listing back.
void netshBanNewMany(const std::vector<std::string>& addresses, int64_t port,
                     std::vector<std::optional<Result<bool>>>& outcome) {
  auto had = netshBanRuleNames();
  if (!had) {
    for (auto& o : outcome)
      if (!o) o = Error{"封禁失败: 防火墙规则列不出来"};
    return;
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (outcome[i]) continue;
    if (had->count(banRuleName(addresses[i])))
      outcome[i] = false;
    else
      missing.push_back(addresses[i]);
  }
  if (missing.empty()) return;
  // The script lies in the data directory, which only administrators may write to.
  const auto script = platform::atomicTempPath(dataDir() / "bans.netsh");
  std::string said;
  if (platform::writeFileAtomic(script, netshBanAddScript(missing, port), true))
    said = runNativeFor("netsh", {"-f", platform::pathToUtf8(script)}, batchLimit(missing.size()));
  (void)platform::removeFile(script);
  auto has = netshBanRuleNames();
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (outcome[i]) continue;
    if (has && has->count(banRuleName(addresses[i])))
      outcome[i] = true;
    else
      outcome[i] = Error{has ? "封禁失败: 规则未创建" : "封禁失败: 防火墙规则列不出来"};
  }
}

// The PowerShell way, in runs of as many addresses as a command line holds; what it did
// not answer for is left to netsh.
void psBanNewMany(const std::vector<std::string>& addresses, int64_t port,
                  std::vector<std::optional<Result<bool>>>& outcome) {
  std::vector<std::string> run;
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < addresses.size(); ++i) indexOf.emplace(addresses[i], i);
  auto flush = [&] {
    if (run.empty()) return;
    PsResult r = psT(banNewBatchScript(run, port), batchLimit(run.size()));
    for (const auto& line : splitAll(r.text, '\n')) {
      auto words = std::string(trimSpace(line));
      size_t blank = words.find(' ');
      if (blank == std::string::npos) continue;
      std::string word = words.substr(0, blank);
      std::string rest = words.substr(blank + 1);
      std::string address = rest.substr(0, rest.find(' '));
      auto it = indexOf.find(address);
      if (it == indexOf.end() || outcome[it->second].has_value()) continue;
      if (word == "ok") outcome[it->second] = true;
      if (word == "present") outcome[it->second] = false;
    }
    run.clear();
  };
  size_t chars = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (outcome[i]) continue;
    const size_t cost = 2 * addresses[i].size() + 30;
    if (chars + cost > kMostScriptChars) {
      flush();
      chars = 0;
    }
    run.push_back(addresses[i]);
    chars += cost;
  }
  flush();
}

}  // namespace

std::vector<Result<bool>> fwBanNewMany(const std::vector<std::string>& addresses, int64_t port) {
  std::vector<std::optional<Result<bool>>> outcome(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i)
    if (!validBanTarget(addresses[i])) outcome[i] = Error{"IP 不合法"};
  if (hasNetSecurity()) psBanNewMany(addresses, port, outcome);
  netshBanNewMany(addresses, port, outcome);
  std::vector<Result<bool>> done;
  done.reserve(outcome.size());
  for (auto& o : outcome) done.push_back(std::move(*o));
  return done;
}

}  // namespace qvx
