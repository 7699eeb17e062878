#!/usr/bin/env bash
# Builds the agent and qvx_bench (native release) and, when the cross toolchain manages it,
# Quorvex.exe; then runs qvx_bench, which prints every figure. Arguments are passed to
# qvx_bench, e.g. "scripts/bench.sh --duration 5". See bench/README.md.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup-deps.sh || exit 1
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "== building native-release: Quorvex, winsim and the benchmarks"
if ! { cmake --preset native-release && cmake --build build/native-release --target Quorvex qvx_bench qvx_exec_bench qvx_fwlog_bench qvx_rdp_bench qvx_autoban_bench qvx_many_bans_bench winsim_bin -j "$jobs"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "native-release build failed" >&2
  exit 1
fi

echo "== building windows: Quorvex.exe"
win_args=()
if { cmake --preset windows && cmake --build build/windows --target Quorvex -j "$jobs"; } >"$log" 2>&1; then
  win_args=(--windows-exe "$root/build/windows/Quorvex.exe")
else
  echo "   the Windows build failed; its last lines:"
  tail -n 15 "$log" | sed 's/^/   | /'
  win_args=(--windows-note "the Windows build failed (its log is printed above the figures)")
fi

echo "== running qvx_bench"
build/native-release/bench/qvx_bench --agent "$root/build/native-release/Quorvex" "${win_args[@]}" "$@"

echo "== running qvx_exec_bench"
build/native-release/bench/qvx_exec_bench

echo "== running qvx_rdp_bench"
build/native-release/bench/qvx_rdp_bench

echo "== running qvx_fwlog_bench"
build/native-release/bench/qvx_fwlog_bench

echo "== running qvx_autoban_bench"
build/native-release/bench/qvx_autoban_bench --winsim-bin "$root/build/native-release/winsim-bin" \
  --winsim "$root/build/native-release/sim/winsim" --agent "$root/build/native-release/Quorvex"

echo "== running qvx_many_bans_bench"
build/native-release/bench/qvx_many_bans_bench --winsim-bin "$root/build/native-release/winsim-bin" \
  --winsim "$root/build/native-release/sim/winsim" --agent "$root/build/native-release/Quorvex"
