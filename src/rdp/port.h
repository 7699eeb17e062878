#pragma once
// The TCP port Remote Desktop listens on, kept in the registry value PortNumber, and
// moving it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/changes.h"
#include "firewall/way_in.h"

namespace qvx {

inline constexpr int kDefaultRdpPort = 3389;
inline constexpr std::string_view kRdpTcpKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

// Restarts Remote Desktop so that it listens on the port in the registry: "ok", or
// "ERR: " and the reason.
inline constexpr std::string_view kRestartRdpScript =
    "try { Restart-Service TermService -Force -ErrorAction Stop; 'ok' } catch { 'ERR: ' + "
    "$_.Exception.Message }";

// The port from "reg query" output: the first "PortNumber REG_DWORD 0x..." value that
// fits a signed 32-bit integer; nullopt when there is none.
std::optional<int> readRdpPort(std::string_view regOutput);
// readRdpPort, else 3389.
int parseRdpPort(std::string_view regOutput);

// Reads the port through reg; 3389 when it cannot be read. For reports and the
// auto-ban loop, where a guess does no harm.
int rdpPortGet();
// Reads the port through reg, or fails naming what reg printed. For changes, which must
// not act on a port Remote Desktop may not be using.
Result<int> rdpPortRead();
// How many times this process has written the port: a reader that keeps the port knows to
// read it again when the count moved.
uint64_t rdpPortWrites();

// Moves Remote Desktop to the port (1 to 65535): opens it, writes the registry, restarts
// the service, reads the port back, and only when the new port is open and served
// switches off the allow rules of the old one, never those of the agent's way in. The
// agent's own ports are refused, and so is a move while an access limit is in force. A
// restart that fails puts the old port back into the registry. The report's lines are
// joined by " | "; on failure the error's message holds what was done.
Report rdpPortSet(int64_t port, const WayIn& way);

// Switches off the enabled allow rules that cover the port (names beginning with the
// prefix and the names to keep spared) and the built-in Remote Desktop group's; the
// names asked to switch off.
std::vector<std::string> disableAllowForPort(int64_t port, std::string_view excludePrefix,
                                             const std::vector<std::string>& keep);

}  // namespace qvx
