#!/usr/bin/env bash
# Puts winsim's netsh.exe, reg.exe, wevtutil.exe, auditpol.exe, clip.exe, fltmc.exe and
# powershell.exe where Windows keeps the real tools,
# in the test prefix's system32, so the agent's system-directory lookup finds them. Wine's
# own netsh and powershell are silent stubs, and its reg keeps Wine's registry; the
# programs that should run these files instead of Wine's builtins get
# WINEDLLOVERRIDES=netsh.exe,reg.exe,wevtutil.exe,powershell.exe=n (the others keep Wine's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$1
sys32=$("$here/wine-run.sh" winepath -u 'C:\windows\system32' 2>/dev/null | tr -d '\r')
cp "$src/netsh.exe" "$sys32/netsh.exe"
cp "$src/reg.exe" "$sys32/reg.exe"
cp "$src/wevtutil.exe" "$sys32/wevtutil.exe"
# Wine has no auditpol, clip or fltmc of its own: nothing to override.
for tool in auditpol clip fltmc; do cp "$src/$tool.exe" "$sys32/$tool.exe"; done
mkdir -p "$sys32/WindowsPowerShell/v1.0"
cp "$src/powershell.exe" "$sys32/WindowsPowerShell/v1.0/powershell.exe"
