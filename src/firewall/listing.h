#pragma once
// Read-only views of the firewall. Each goes through the NetSecurity cmdlets or the netsh
// listing, whichever is present and answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/rules.h"
#include "util/result.h"

namespace qvx {

// Every listing fails when neither netsh nor PowerShell answered in time: no answer is never
// read as no rules.
// Inbound rules that open ports. netsh first; PowerShell only when netsh listed none.
Result<std::vector<FwRule>> fwList();
// The agent's ban rules (RdpBlock-*).
Result<RowList> fwBanRules();
// The ban rules as {"ip", "name"} rows.
Result<RowList> fwBanList();
// The three profiles and whether each is on; never fails.
std::vector<ProfileState> fwProfiles();
// fwProfiles, and whether the states were really read: not when the PowerShell listing
// was empty (a time-out) or netsh printed fewer than three state lines.
struct ProfilesReading {
  std::vector<ProfileState> profiles;
  bool read = false;
};
ProfilesReading readProfiles();
// fwProfiles as one line: "Domain=true, Private=true, Public=true".
std::string readProfileStates();
// Inbound rules whose local ports name the port; empty for a port below 1 and on failure.
std::vector<PortRule> rulesForPortAll(int64_t port);
// fwBanRules and rulesForPortAll for one report, from one netsh listing (at 10,000 ban
// rules each listing is megabytes to read); on the PowerShell path, its two scripts.
struct BanAndPortRules {
  Result<OrderedJson> banRules;
  std::vector<PortRule> portRules;
};
BanAndPortRules fwBanAndPortRules(int64_t port);

// The netsh paths.
Result<std::vector<FwRule>> netshFwList();
Result<RowList> netshBanRules();
Result<RowList> netshBanList();
std::vector<ProfileState> netshProfiles();
ProfilesReading netshReadProfiles();

}  // namespace qvx
