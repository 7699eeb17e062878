#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a fixed time: their times
# (start-up included, the build not) add up to about QVX_FUZZ_SECONDS (120 by default), and
# as many run at once as there are cores. Each starts from its hand seeds (fuzz/seeds/) and
# the real Windows outputs of ../shared/fixtures/ (QVX_FIXTURES), copied into a fresh
# corpus under build/fuzz/corpus on every run.
#
# Fails on a crash, a sanitizer report, a broken invariant, an input that takes more than
# 10 s or a process above 2 GiB. A failing input is left in build/fuzz/artifacts/; replay
# it with build/fuzz/fuzz/fuzz_<target> <file>.
#
#   scripts/fuzz.sh            build and fuzz every target
#   scripts/fuzz.sh --build    build only
#   scripts/fuzz.sh --large    build, then time every target over generated inputs of
#                              1 MiB and 4 MiB (the figures of fuzz/README.md)
set -uo pipefail
cd "$(dirname "$0")/.."

total=${QVX_FUZZ_SECONDS:-120}
fixtures=${QVX_FIXTURES:-$PWD/../shared/fixtures}
build=build/fuzz
jobs=$(nproc)

set -e
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQVX_SANITIZE=ON -DQVX_FUZZ=ON -DQVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"
set +e
[ "${1:-}" = "--build" ] && exit 0

mapfile -t targets < <(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//' | sort)

# The fixtures and hand-seed directories that seed a target.
fixture_globs() {
  case $1 in
    netsh_rules) echo "netsh_show_rule_* netsh_delete-* netsh_no-rules-* netsh_set-and-add-*" ;;
    netsh_profiles) echo "netsh_show_allprofiles_* netsh_show_currentprofile_*" ;;
    reg_port) echo "reg_query_*" ;;
    event_xml) echo "evt_* evtx-render_*" ;;
    fwlog_lines | fwlog_file) echo "pfirewall_*" ;;
  esac
}
seed_dirs() {
  case $1 in
    fwlog_file) echo "fuzz/seeds/fwlog_lines" ;;
    *) echo "fuzz/seeds/$1" ;;
  esac
}
make_corpus() {
  local t=$1 dir=$build/corpus/$1
  rm -rf "$dir" && mkdir -p "$dir"
  for d in $(seed_dirs "$t"); do [ -d "$d" ] && cp "$d"/* "$dir"/; done
  for g in $(fixture_globs "$t"); do
    for f in "$fixtures"/$g; do [ -f "$f" ] && cp "$f" "$dir"/; done
  done
  [ -n "$(ls -A "$dir")" ] || echo > "$dir/empty"
}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
export TZ=UTC

# One input of about n bytes of the shape that once cost the target quadratic time or
# its whole stack; fails for the other targets.
crafted() {
  case $1 in
    event_xml) python3 -c "import sys; print('<Event>' + \"<Data Name='a'>\" * (int(sys.argv[1]) // 15) + '</Event>')" "$2" ;;
    reg_port) python3 -c "import sys; print('PortNumber' + ' ' * int(sys.argv[1]) + 'REG_DWORD 0x1')" "$2" ;;
    *) return 1 ;;
  esac
}

if [ "${1:-}" = "--large" ]; then
  # Every target over its seeds repeated to 1 MiB and to 4 MiB: the time should grow about
  # fourfold (linear cost). Not a test: the figures go to fuzz/README.md.
  gen=$build/large && mkdir -p "$gen"
  printf '%-18s %10s %10s %7s\n' target "1 MiB cpu" "4 MiB cpu" ratio
  for t in "${targets[@]}"; do
    make_corpus "$t"
    cat "$build/corpus/$t"/* > "$gen/unit"
    while [ "$(stat -c %s "$gen/unit")" -lt $((4 << 20)) ]; do
      cat "$gen/unit" "$gen/unit" > "$gen/twice" && mv "$gen/twice" "$gen/unit"
    done
    for mib in 1 4; do
      crafted "$t" $((mib << 20)) > "$gen/$t.$mib" || head -c $((mib << 20)) "$gen/unit" > "$gen/$t.$mib"
    done
    # CPU seconds (user and system) of the whole process, start-up included: on a shared
    # machine the wall-clock time says more about the neighbours than about the parser.
    times=()
    for mib in 1 4; do
      TIMEFORMAT='%3U %3S'
      { time "$build/fuzz/fuzz_$t" -timeout=600 -rss_limit_mb=4096 "$gen/$t.$mib" \
        >"$gen/$t.$mib.log" 2>&1; } 2>"$gen/$t.$mib.time" ||
        { echo "fuzz_$t failed on $gen/$t.$mib (see $gen/$t.$mib.log)"; exit 1; }
      times+=("$(awk '{ print $1 + $2 }' "$gen/$t.$mib.time")")
    done
    awk -v t="$t" -v a="${times[0]}" -v b="${times[1]}" \
      'BEGIN { printf "%-18s %10.2f %10.2f %7.1f\n", t, a, b, (a > 0 ? b / a : 0) }'
  done
  exit 0
fi

# About 3 s of each target's share go to starting it, loading its corpus and its final
# leak check; the rest is fuzzing.
per=$(((total - 3 * ${#targets[@]}) / ${#targets[@]}))
[ "$per" -ge 1 ] || per=1
began=$SECONDS
mkdir -p "$build/artifacts" "$build/logs"

# Fuzzes one target and prints one line on how it went; fails when it found a fault.
fuzz_one() {
  local t=$1 log=$build/logs/$1.txt rc runs cov
  make_corpus "$t"
  # -entropic=0: the entropic scheduler spent most of the time weighing features in this
  # build (the whole library is instrumented); the plain one runs about ten times as many
  # inputs in the same time.
  "$build/fuzz/fuzz_$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -entropic=0 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1)
  if [ "$rc" -ne 0 ] || grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$log"; then
    echo "fuzz_$t: FAILED (exit $rc), see $log"
    grep -E 'invariant broken|ERROR:|runtime error:|SUMMARY:|Test unit written' "$log" | head -n 8
    return 1
  fi
  echo "fuzz_$t: ${runs:-?} runs, ${cov:-no coverage line}"
}

echo "fuzzing ${#targets[@]} targets for ${per} s each, $jobs at once"
running=()
failed=()
# Waits for the oldest run still going and notes whether it failed.
reap() {
  local t=${running[0]}
  running=("${running[@]:1}")
  wait "${pids[$t]}" || failed+=("$t")
  cat "$build/logs/$t.line"
}
declare -A pids
for t in "${targets[@]}"; do
  [ ${#running[@]} -ge "$jobs" ] && reap
  fuzz_one "$t" >"$build/logs/$t.line" 2>&1 &
  pids[$t]=$!
  running+=("$t")
done
while [ ${#running[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} ($((SECONDS - began)) s)"
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} targets in $((SECONDS - began)) s"
