#pragma once
// The TCP port Remote Desktop listens on, kept in the registry value PortNumber.
#include <string_view>

namespace qvx {

inline constexpr int kDefaultRdpPort = 3389;
inline constexpr std::string_view kRdpTcpKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

// The port from "reg query" output: the first "PortNumber REG_DWORD 0x..." value that
// fits a signed 32-bit integer, else 3389.
int parseRdpPort(std::string_view regOutput);

// Reads the port through reg; 3389 when it cannot be read.
int rdpPortGet();

}  // namespace qvx
