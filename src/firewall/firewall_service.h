#pragma once
// The Windows Firewall service (MpsSvc), which the firewall switch and the firewall log
// need running.

namespace qvx {

// Whether sc reports the service running (a "RUNNING" state line, in any letter case).
bool firewallServiceRunning();
// Sets the service to start automatically and starts it; the outcome shows on the next
// firewallServiceRunning.
void startFirewallService();

}  // namespace qvx
