#pragma once
// Changes to firewall rules: bans, port openings, deletes, enabling and disabling. Changes
// the platform may drop silently are read back.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace qvx {

struct WayIn;

// A single IPv4 or IPv6 address, as a ban names it.
bool validIP(std::string_view text);
// What an automatic ban names: one address, or an IPv6 network as the agent writes it
// (canonical text, length 32 to 127).
bool validBanTarget(std::string_view text);
// Text an older build may have banned and stored: 1 to 45 bytes of hex digits, "." and
// ":", with a "." or ":", and for an IPv6 network "/" and up to three digits. Enough to name the
// rule safely, so such a ban can still be lifted.
bool liftableBan(std::string_view text);

// Blocks the address: TCP to the local port when port > 0, else everything. A second ban
// of the same address replaces the first.
Status fwBan(const std::string& address, int64_t port);
// An automatic ban: an address that has a ban rule already (a ban by hand, which nothing
// automatic replaces or ends) is left as it is and false comes back; true when the rule was
// made now.
Result<bool> fwBanNew(const std::string& address, int64_t port);
// fwBanNew for many addresses at once: one run of the firewall tool for all of them and one
// listing to read them back. The outcome of each address, in order.
std::vector<Result<bool>> fwBanNewMany(const std::vector<std::string>& addresses, int64_t port);
// Lifts the ban of an address, or of any text liftableBan accepts.
Status fwUnban(const std::string& address);
// Opens a port list ("80", "80,443", "5000-5010") for TCP or UDP (anything else is TCP).
Status fwAllow(const std::string& ports, const std::string& proto);
// fwAllow without its read-back, for callers that read the rule back themselves.
Status fwAllowUnconfirmed(const std::string& ports, const std::string& proto);
// Deletes the rules of a display name beginning with Tavimor- or RdpBlock-; refuses a rule
// of the manager's way in.
Status fwRemove(const std::string& name, const WayIn& way);

// What a change reports together with its outcome.
struct Report {
  std::string text;
  Status status;
};

// Switches the inbound rules of a display name on or off and reads the state back; the
// agent's own rule, a rule of the manager's way in (off) and a block rule in its way (on)
// are refused.
Report fwSetRule(const std::string& name, bool enabled, const WayIn& way);

struct RuleState {
  bool enabled = false;
  bool found = false;
};
RuleState fwRuleEnabled(const std::string& name);

// The netsh ways.
Status netshBan(const std::string& address, int64_t port);
Status netshUnban(const std::string& address);
Status netshAllow(const std::string& ports, const std::string& proto);
// Switches an inbound rule without reading it back.
void netshSetRule(const std::string& name, bool enabled);

}  // namespace qvx
