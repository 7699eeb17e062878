#!/usr/bin/env bash
# Puts winsim's netsh.exe where Windows keeps the real tool, in the test prefix's
# system32, so the agent's system-directory lookup finds it. Wine's own netsh is a silent
# stub, and nothing else in the tests uses it; the programs that should run the file
# instead of the stub get WINEDLLOVERRIDES=netsh.exe=n.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$1
sys32=$("$here/wine-run.sh" winepath -u 'C:\windows\system32' 2>/dev/null | tr -d '\r')
cp "$src/netsh.exe" "$sys32/netsh.exe"
