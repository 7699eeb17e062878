// Banning and unbanning source addresses.
#include <chrono>

#include "address/ip_text.h"
#include "address/v6_network.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {
constexpr std::chrono::seconds kBanChangeLimit{12};

// A ban rule of that name is there: netsh printed a rule, not "no rule matches" and not
// nothing (a run that timed out or did not start proves nothing).
bool netshShowsRule(const std::string& shown) {
  return !netshNoMatch(shown) && !trimSpace(shown).empty();
}

// Adds the ban rule and reads it back.
Status netshAddBanRule(const std::string& address, int64_t port) {
  std::string added = runNative("netsh", netshBanAddArgs(address, port));
  if (!netshAddOK(added)) return Error{strf("封禁失败: %s", added)};
  if (!netshShowsRule(runNative("netsh", netshShowInboundArgs(banRuleName(address)))))
    return Error{"封禁失败: 规则未创建"};
  return {};
}

}  // namespace

bool validIP(std::string_view text) {
  return parseAddress(text).has_value();
}

bool validBanTarget(std::string_view text) {
  return validIP(text) || canonicalV6Network(text);
}

bool liftableBan(std::string_view text) {
  // An IPv6 network the agent banned: its address and "/" and the length.
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    if (text.find(':') == std::string_view::npos) return false;
    std::string_view length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    text = text.substr(0, slash);
  }
  if (text.empty() || text.size() > 45) return false;
  bool separator = false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == '.' || c == ':')
      separator = true;
    else if (!hex)
      return false;
  }
  return separator;
}

Status netshBan(const std::string& address, int64_t port) {
  runNative("netsh", netshDeleteInboundArgs(banRuleName(address)));
  return netshAddBanRule(address, port);
}

Status fwBan(const std::string& address, int64_t port) {
  if (!validIP(address)) return Error{"IP 不合法"};
  if (!hasNetSecurity()) return netshBan(address, port);
  std::string out(trimSpace(psT(banScript(address, port), kBanChangeLimit).text));
  if (lastLineIs(out, "ok")) return {};
  if (netshBan(address, port).ok()) return {};
  return Error{strf("封禁失败: %s", out.empty() ? std::string("(无输出)") : out)};
}

namespace {

Result<bool> netshBanNew(const std::string& address, int64_t port) {
  if (netshShowsRule(runNative("netsh", netshShowInboundArgs(banRuleName(address))))) return false;
  if (Status added = netshAddBanRule(address, port); !added) return Error{added.error()};
  return true;
}

}  // namespace

Result<bool> fwBanNew(const std::string& address, int64_t port) {
  if (!validBanTarget(address)) return Error{"IP 不合法"};
  if (!hasNetSecurity()) return netshBanNew(address, port);
  std::string out(trimSpace(psT(banNewScript(address, port), kBanChangeLimit).text));
  if (lastLineIs(out, "present")) return false;
  if (lastLineIs(out, "ok")) return true;
  if (auto viaNetsh = netshBanNew(address, port)) return viaNetsh;
  return Error{strf("封禁失败: %s", out.empty() ? std::string("(无输出)") : out)};
}

// The rule counts as gone only when netsh says that no rule matches: an empty read-back
// (netsh timed out or did not run) proves nothing.
Status netshUnban(const std::string& address) {
  std::string name = banRuleName(address);
  runNative("netsh", netshDeleteInboundArgs(name));
  if (netshNoMatch(runNative("netsh", netshShowInboundArgs(name)))) return {};
  return Error{"解封失败: 规则仍存在"};
}

Status fwUnban(const std::string& address) {
  if (!liftableBan(address)) return Error{"IP 不合法"};
  if (!hasNetSecurity()) return netshUnban(address);
  std::string out(trimSpace(psT(unbanScript(address), kBanChangeLimit).text));
  if (lastLineIs(out, "ok")) return {};
  if (netshUnban(address).ok()) return {};
  return Error{strf("解封失败(规则可能还在): %s", out)};
}

}  // namespace qvx
