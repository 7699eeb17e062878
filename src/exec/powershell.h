#pragma once
// Windows PowerShell scripts run in a hidden child under a time limit.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvx {

// What a script run gives back: its text, and an error that may come with it.
struct PsResult {
  std::string text;
  std::string error;  // empty: success
  bool failed() const { return !error.empty(); }
};

// Switches the child's console output to UTF-8; put in front of every script.
inline constexpr std::string_view kPsPrefix =
    "try{[Console]::OutputEncoding=[System.Text.Encoding]::UTF8}catch{}; "
    "$OutputEncoding=[System.Text.Encoding]::UTF8; ";

// Runs a script. On time-out: empty text and the time-out message. Otherwise the output
// as captured (or, when it is empty, the trimmed error stream) with the start failure or
// "exit status N".
PsResult psT(std::string_view script, std::chrono::milliseconds limit);

// psT with 12 s, the text alone.
std::string psMust(std::string_view script);

// Runs a script that leaves its result in $out and returns that result through the file
// psout.tmp in the data directory; on failure the error tells what was seen. Calls are
// serialised, since the three files have fixed names.
PsResult psOutFile(std::string_view script, std::chrono::milliseconds limit);

// The script psOutFile runs: the caller's script and the epilogue that writes the marker
// and the output file (paths as single-quoted PowerShell literals).
std::string psOutFileScript(std::string_view script, const std::string& outPath);

// Base64 with white space removed, decoded; the stripped text when it is not base64.
std::string unb64(std::string_view text);
// unb64, trimmed, without a leading byte-order mark.
std::string asJSON(std::string_view text);
// An empty or null result as [], a lone object as a one-element array.
std::string asArray(std::string_view json);

// Whether the NetSecurity firewall cmdlets exist; probed once per process.
bool hasNetSecurity();

// The probe's script text.
inline constexpr std::string_view kNetSecurityProbe =
    "if (Get-Command Get-NetFirewallRule -ErrorAction SilentlyContinue) {'yes'} else {'no'}";

}  // namespace qvx
