/*
 * Builds the text of the PowerShell listing scripts and runs nothing itself. A script loads the
 * filter tables it joins on, if it needs them, collects its rows in $r, and ends with jsonTail,
 * which prints $r. The fragments are joined into one script and share its variables: $pf and $af
 * must be filled before the walk, and kEnabled reads $x, so it belongs inside a loop body that has
 * set $x.
 */
#include "firewall/listing_scripts.h"

#include "firewall/names.h"
#include "firewall/ps_literal.h"

namespace qvx {

namespace {

// A failed query leaves the table empty; looking up a rule then gives $null, which the scripts
// must tolerate.
const std::string kPortFilters =
    "$pf=@{}; Get-NetFirewallPortFilter -ErrorAction SilentlyContinue | "
    "ForEach-Object { $pf[$_.InstanceID]=$_ }\n";
const std::string kAddressFilters =
    "$af=@{}; Get-NetFirewallAddressFilter -ErrorAction SilentlyContinue | "
    "ForEach-Object { $af[$_.InstanceID]=$_ }\n";
// The comparison yields a real boolean. The enum itself would become a number in the JSON, which
// RowReader::boolean rejects.
const std::string kEnabled = "enabled=(\"$($x.Enabled)\" -eq 'True')";

// Turns $r into JSON text and prints its base64.
std::string jsonTail(int depth) {
  // The null test is needed because @($null) counts as one element and would print [null]. Passing
  // @($r) through -InputObject keeps a single row inside an array, where piping would unwrap it to
  // a bare object. Base64 carries non-ASCII rule names past the console code page.
  return "if ($null -eq $r -or @($r).Count -eq 0) { $j='[]' } else { "
         "$j=[string](ConvertTo-Json -InputObject @($r) -Compress -Depth " +
         std::to_string(depth) +
         ") }\n"
         "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($j))";
}

std::string banRulesWalk() {
  // The text ends inside an open block: the caller appends the loop body and closes it with "})".
  // psLiteral leaves the star alone, so it still works as a wildcard.
  return "$r=@(Get-NetFirewallRule -DisplayName " + psLiteral(std::string(kBanRulePrefix) + "*") +
         " -ErrorAction SilentlyContinue | ForEach-Object {\n";
}

}  // namespace

std::string fwListScript() {
  // Ports are filtered element by element: a rule with 80, 5000-5010 and RPC is listed as
  // "80,5000-5010", and one with RPC alone is dropped.
  return kPortFilters +
         "$r=@(Get-NetFirewallRule -Direction Inbound -Action Allow -ErrorAction SilentlyContinue "
         "| ForEach-Object {\n"
         "$x=$_; $f=$pf[$x.InstanceID]\n"
         "if ($f -and (\"$($f.Protocol)\" -eq 'TCP' -or \"$($f.Protocol)\" -eq 'UDP')) {\n"
         "$p=@($f.LocalPort | Where-Object { \"$_\" -ne '' -and \"$_\" -ne 'Any' -and "
         "\"$_\" -match '^[0-9]+([-,][0-9]+)*$' })\n"
         "if ($p.Count -gt 0) { [pscustomobject]@{name=\"$($x.DisplayName)\"; "
         "group=\"$($x.DisplayGroup)\"; profile=\"$($x.Profile)\"; proto=\"$($f.Protocol)\"; "
         "port=($p -join ','); " +
         kEnabled +
         "} }\n"
         "}\n"
         "})\n" +
         jsonTail(4);
}

std::string fwBanRulesScript() {
  // A rule without a filter entry still gives a row, with empty remote, port and proto.
  return kAddressFilters + kPortFilters + banRulesWalk() +
         "$x=$_; $a=$af[$x.InstanceID]; $f=$pf[$x.InstanceID]\n"
         "[pscustomobject]@{name=\"$($x.DisplayName)\"; " +
         kEnabled +
         "; dir=\"$($x.Direction)\"; action=\"$($x.Action)\"; profile=\"$($x.Profile)\"; "
         "remote=(@($a.RemoteAddress) -join ','); port=(@($f.LocalPort) -join ','); "
         "proto=\"$($f.Protocol)\"; group=\"$($x.DisplayGroup)\"}\n"
         "})\n" +
         jsonTail(4);
}

std::string fwBanListScript() {
  return kAddressFilters + banRulesWalk() +
         "$x=$_; $a=$af[$x.InstanceID]\n"
         "[pscustomobject]@{name=\"$($x.DisplayName)\"; ip=(@($a.RemoteAddress) -join ',')}\n"
         "})\n" +
         jsonTail(3);
}

std::string fwProfilesScript() {
  return "$r=Get-NetFirewallProfile -ErrorAction SilentlyContinue | ForEach-Object {\n"
         "$x=$_; [pscustomobject]@{name=\"$($x.Name)\"; " +
         kEnabled +
         "}\n"
         "}\n" +
         jsonTail(3);
}

std::string rulesForPortScript(int64_t port) {
  // -contains compares whole elements: for port 80 an element "80" matches, while "8080" and
  // "80-90" do not. The number needs no psLiteral, as its digits cannot close the quote.
  return kPortFilters +
         "$r=@(Get-NetFirewallRule -Direction Inbound -ErrorAction SilentlyContinue | "
         "ForEach-Object {\n"
         "$x=$_; $f=$pf[$x.InstanceID]\n"
         "if ($f -and @($f.LocalPort) -contains '" +
         std::to_string(port) +
         "') { [pscustomobject]@{name=\"$($x.DisplayName)\"; action=\"$($x.Action)\"; " + kEnabled +
         "} }\n"
         "})\n" +
         jsonTail(3);
}

}  // namespace qvx
