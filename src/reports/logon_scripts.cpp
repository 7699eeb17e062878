// The PowerShell scripts of the logon history. They run under PowerShell 2.0 as well:
// plain tab-separated lines instead of objects, tab and line feed written as [char]9 and
// [char]10, no ConvertTo-Json and no [pscustomobject].
#include <string_view>

#include "firewall/ps_literal.h"
#include "reports/logon_history.h"

namespace qvx {

namespace {

// Failures (4625) by three ways, each tried when the one before found nothing, then the
// Remote Desktop successes (4624, logon type tested per event: during a flood of
// failures an XPath filter on the logon type only scans the newest events and finds
// none). Each event becomes "time<TAB>ip<TAB>workstation<TAB>user<TAB>1|0"; the sender of
// a failed logon chooses the workstation and user names, so tabs and line breaks inside a
// field become blanks and cannot forge fields or lines.
constexpr std::string_view kLogonScript = R"ps($start = (Get-Date).AddHours(-__H__)
$T = [string][char]9
function Flat($s) { return (([string]$s) -replace '[\t\r\n]', ' ') }
$fail = @(Get-WinEvent -FilterHashtable @{LogName='Security'; Id=4625} -ErrorAction SilentlyContinue | Where-Object { $_.TimeCreated -ge $start } | Select-Object -First 1000)
if ($fail.Count -eq 0) { $fail = @(Get-WinEvent -LogName Security -MaxEvents 6000 -ErrorAction SilentlyContinue | Where-Object { $_.Id -eq 4625 } | Select-Object -First 1000) }
if ($fail.Count -eq 0) {
  $raw = (wevtutil qe Security '/q:*[System[(EventID=4625)]]' '/c:1000' '/rd:true' '/f:xml' 2>$null) -join [string][char]10
  $docs = New-Object System.Collections.ArrayList
  foreach ($piece in ($raw -split '</Event>')) { if ($piece.Trim()) { try { [void]$docs.Add([xml]($piece + '</Event>')) } catch {} } }
  $fail = $docs.ToArray()
}
$ok = @(Get-WinEvent -FilterHashtable @{LogName='Security'; Id=4624} -MaxEvents 1200 -ErrorAction SilentlyContinue | Where-Object { $_.TimeCreated -ge $start })
$lines = New-Object System.Collections.ArrayList
foreach ($e in (@($fail) + @($ok))) {
  $x = $null
  if ($e -is [xml]) { $x = $e } else { try { $x = [xml]$e.ToXml() } catch {} }
  if (-not $x) { continue }
  $v = $x.Event.System.EventID
  if ($v -is [System.Xml.XmlElement]) { $v = $v.'#text' }
  $id = 0
  try { $id = [int]$v } catch { $id = 0 }
  $d = @{}
  foreach ($n in @($x.Event.EventData.Data)) { if ($n -and $n.Name) { $d[[string]$n.Name] = [string]$n.'#text' } }
  $ip = Flat $d['IpAddress']
  $ws = Flat $d['WorkstationName']
  $local = ($ip -eq '') -or ($ip -eq '-') -or ($ip -eq '::1') -or ($ip -eq '127.0.0.1')
  $success = ($id -eq 4624)
  if ($success -and $d['LogonType'] -ne '10') { continue }
  if ($ip -eq '-') { $ip = '' }
  if ($ws -eq '-') { $ws = '' }
  if ($local) { $ip = '' }
  if ($success -and $ip -eq '') { continue }
  if ((-not $success) -and $ip -eq '' -and $ws -eq '') { continue }
  $t = ''
  if ($e -is [xml]) {
    try { $t = [DateTime]::Parse(([string]$x.Event.System.TimeCreated.SystemTime -replace '(\.\d{7})\d+', '$1'), [Globalization.CultureInfo]::InvariantCulture).ToLocalTime().ToString('yyyy-MM-dd HH:mm:ss') } catch {}
  } else {
    $t = $e.TimeCreated.ToString('yyyy-MM-dd HH:mm:ss')
  }
  $flag = '0'
  if ($success) { $flag = '1' }
  [void]$lines.Add($t + $T + $ip + $T + $ws + $T + (Flat $d['TargetUserName']) + $T + $flag)
}
$sorted = [string[]]$lines.ToArray([string])
[Array]::Sort($sorted, [StringComparer]::Ordinal)
[Array]::Reverse($sorted)
$top = @($sorted | Select-Object -First 2000)
$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(($top -join [string][char]10))))ps";

// Failures per local hour (of one source, the newest 50000 whatever their age; else of
// the last hours), and without a source the Remote Desktop successes per hour (the newest
// 2000): "F|S<TAB>yyyy-MM-dd HH:00<TAB>count".
constexpr std::string_view kHistScript = R"ps($ip = __IP__
$T = [string][char]9
$lines = New-Object System.Collections.ArrayList
if ($ip) {
  $f = @(Get-WinEvent -LogName Security -FilterXPath "*[System[EventID=4625]] and *[EventData[Data[@Name='IpAddress']='$ip']]" -MaxEvents 50000 -ErrorAction SilentlyContinue)
} else {
  $start = (Get-Date).AddHours(-__H__)
  $f = @(Get-WinEvent -FilterHashtable @{LogName='Security';Id=4625} -MaxEvents 50000 -ErrorAction SilentlyContinue | Where-Object { $_.TimeCreated -ge $start })
}
foreach ($g in @($f | Group-Object { $_.TimeCreated.ToString('yyyy-MM-dd HH:00') })) { [void]$lines.Add('F' + $T + $g.Name + $T + $g.Count) }
if (-not $ip) {
  $s = @(Get-WinEvent -LogName Security -FilterXPath "*[System[EventID=4624]] and *[EventData[Data[@Name='LogonType']='10']]" -MaxEvents 2000 -ErrorAction SilentlyContinue)
  foreach ($g in @($s | Group-Object { $_.TimeCreated.ToString('yyyy-MM-dd HH:00') })) { [void]$lines.Add('S' + $T + $g.Name + $T + $g.Count) }
}
$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes((@($lines.ToArray()) -join [string][char]10))))ps";

// The text with the first occurrence of a placeholder replaced.
std::string fill(std::string_view text, std::string_view placeholder, const std::string& value) {
  std::string out(text);
  size_t at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

}  // namespace

std::string rdpLogScript(int64_t hours) {
  return fill(kLogonScript, "__H__", std::to_string(hours));
}

std::string logHistScript(int64_t hours, const std::string& ip) {
  // The caller passes plain addresses only; the literal keeps the script whole whatever
  // it is given.
  return fill(fill(kHistScript, "__H__", std::to_string(hours)), "__IP__", psLiteral(ip));
}

}  // namespace qvx
