#pragma once
// The block rule Tavimor-RDP-Block-Others: TCP to the Remote Desktop port from every
// address outside the allowed list. Block rules win over allow rules, so sources outside
// the list stay out even when another allow rule is switched on again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/native.h"
#include "util/result.h"

namespace qvx {

// Whether the block rule exists, and its remote-address elements as the firewall prints
// them, in the firewall's order.
struct BlockRuleInfo {
  bool exists = false;
  std::vector<std::string> elements;
};

// Replaces the block rule through PowerShell or netsh: true when one was created, false
// (without error) when the list covers every address and there is nothing to block.
Result<bool> psBlockOthers(int64_t port, const std::vector<std::string>& allowed);
Result<bool> netshBlockOthers(int64_t port, const std::vector<std::string>& allowed);
// Removes the block rule through PowerShell or netsh, by the NetSecurity flag, without
// reading it back.
void removeBlockOthers();

// The block rule as the firewall holds it now (PowerShell or netsh, by the flag).
BlockRuleInfo blockOthersInfo();
// Reads the block rule back and checks it against the allowed list (checkBlockRule).
Status verifyBlockOthers(const std::vector<std::string>& allowed);

// What the info script printed, already decoded: "NO" or nothing: no rule; "YES|" and the
// elements; anything else: a rule without elements.
BlockRuleInfo parseBlockInfo(std::string_view printed);
// The first rule of that name in a netsh listing.
BlockRuleInfo blockInfoFromRecords(const std::vector<RuleRecord>& records);
// The rule must hold addresses and none that an allowed entry stands for (an element
// "Any" blocks every entry); when it is missing, the complement of the list must be
// empty.
Status checkBlockRule(const BlockRuleInfo& info, const std::vector<std::string>& allowed);

}  // namespace qvx
