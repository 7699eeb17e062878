#pragma once
// PowerShell scripts of the listings. Each reads the filters it needs once, joins them to
// the rules by InstanceID, and prints the base64 of the UTF-8 JSON array of its rows
// ("[]" when there are none).
#include <cstdint>
#include <string>

namespace qvx {

// Inbound allow rules with TCP or UDP and numeric local ports: name, group, profile,
// proto, port, enabled.
std::string fwListScript();
// Rules named RdpBlock-*: name, enabled, dir, action, profile, remote, port, proto, group.
std::string fwBanRulesScript();
// Rules named RdpBlock-*: name, ip (the remote addresses).
std::string fwBanListScript();
// The three profiles: name, enabled.
std::string fwProfilesScript();
// Inbound rules whose local ports hold the port as a whole element: name, action, enabled.
std::string rulesForPortScript(int64_t port);

}  // namespace qvx
