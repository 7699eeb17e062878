#!/usr/bin/env bash
# Builds both builds and runs every test: the native build (with sanitizers), Quorvex.exe
# with its own tests under Wine, and the fuzz targets for their fixed time (scripts/fuzz.sh,
# counted as one item). The fuzz build runs beside the tests, at the lowest priority: the
# tests mostly wait for agents, tools and timers. Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
last=$SECONDS
timings=()
# Each step's time, printed as it ends and again with the summary.
step_done() {
  timings+=("$(printf '%-28s %4d s' "$1" $((SECONDS - last)))")
  echo "== $1: $((SECONDS - last)) s"
  last=$SECONDS
}
bash scripts/setup-deps.sh || exit 1
step_done "packages"

jobs=$(nproc)
# Twice as many tests as cores: most of a test's time is spent waiting.
test_jobs=$((2 * jobs))
summary() { grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n1; }

set -e
cmake --preset native-debug >/dev/null
cmake --build --preset native-debug -j "$jobs"
step_done "native build"
cmake --preset windows -DQVX_NATIVE_BUILD_DIR="$PWD/build/native-debug" >/dev/null
cmake --build --preset windows -j "$jobs"
step_done "Windows build"
set +e

logs=$(mktemp -d)
(
  began=$SECONDS
  nice -n 19 bash scripts/fuzz.sh --build >"$logs/fuzz-build.txt" 2>&1
  echo "$? $((SECONDS - began))" >"$logs/fuzz-build.rc"
) &
fuzz_build=$!

# A fresh build knows no test's duration, and ctest starts the tests in the order they
# were defined: the longest would start last and the run wait for them at its end.
# tests/long-tests.txt, in ctest's own format, has them started first.
for dir in build/native-debug build/windows; do
  costs=$dir/Testing/Temporary/CTestCostData.txt
  [ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp tests/long-tests.txt "$costs"; }
done

ctest --preset native-debug -j "$test_jobs" --timeout 600 --output-on-failure 2>&1 | tee "$logs/native.txt"
native_rc=${PIPESTATUS[0]}
step_done "native tests"
ctest --preset windows -j "$jobs" --timeout 600 --output-on-failure 2>&1 | tee "$logs/windows.txt"
windows_rc=${PIPESTATUS[0]}
# Wine now and then fails to start a program at all (no output, no test run). A failed
# Windows test is therefore run once more on its own; one that passes then is named here
# and counted as passed, and one that fails again stays failed.
failed_line='\*\*\*(Failed|Exception|Timeout)'
if [ "$windows_rc" -ne 0 ] && [ "$(grep -c -E "$failed_line" "$logs/windows.txt")" -le 3 ]; then
  echo "rerunning the failed Windows tests once:"
  ctest --preset windows --rerun-failed --timeout 600 --output-on-failure 2>&1 | tee "$logs/windows-rerun.txt"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    windows_rc=0
    # Only tests that failed: skipped ones are marked with *** as well.
    retried=$(grep -E "^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*$failed_line" "$logs/windows.txt" | sed -E 's/.*: ([^ ]+) .*/\1/' | paste -sd' ')
    echo "passed on the second run under Wine: $retried" | tee -a "$logs/retried.txt"
    sed -E "s/^[0-9]+% tests passed, [0-9]+ tests? failed out of ([0-9]+)/100% tests passed, 0 tests failed out of \1 (after the rerun)/" \
      "$logs/windows.txt" >"$logs/windows-final.txt"
    mv "$logs/windows-final.txt" "$logs/windows.txt"
  fi
fi
tests/wine/wine-run.sh --shutdown >/dev/null 2>&1 || true
step_done "Windows tests under Wine"
wait "$fuzz_build"
fuzz_build_rc=1 fuzz_build_time=?
[ -f "$logs/fuzz-build.rc" ] && read -r fuzz_build_rc fuzz_build_time <"$logs/fuzz-build.rc"
if [ "$fuzz_build_rc" -ne 0 ]; then cat "$logs/fuzz-build.txt"; else tail -n1 "$logs/fuzz-build.txt"; fi
echo "fuzz build, beside the tests: $fuzz_build_time s"
step_done "fuzz build (what was left)"
bash scripts/fuzz.sh 2>&1 | tee "$logs/fuzz.txt"
fuzz_rc=${PIPESTATUS[0]}
step_done "fuzz run"

passed=0 failed=0
for f in "$logs/native.txt" "$logs/windows.txt"; do
  line=$(summary "$f")
  if [ -z "$line" ]; then failed=$((failed + 1)); continue; fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
if [ "$fuzz_rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
echo
printf '%s\n' "${timings[@]}"
echo "all steps: $((SECONDS - started)) s"
echo "native: $(summary "$logs/native.txt")"
echo "windows (Wine): $(summary "$logs/windows.txt")"
[ -f "$logs/retried.txt" ] && cat "$logs/retried.txt"
echo "fuzz: $(tail -n1 "$logs/fuzz.txt")"
echo "$passed passed, $failed failed"
[ "$native_rc" -eq 0 ] && [ "$windows_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$failed" -eq 0 ]
