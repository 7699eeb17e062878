#!/usr/bin/env bash
# Runs the agent natively in the foreground (the console), with its data in ./data and
# the Windows stand-ins first on PATH. Arguments are passed to the agent, so
# "scripts/run.sh --version" or "scripts/run.sh --ctl ..." work too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Installing and building report on standard error, so the agent's output stays its own.
bash scripts/setup-deps.sh >&2
if [ ! -x build/native-release/Quorvex ]; then
  echo "run.sh: first build of the agent and the Windows tool stand-ins (native release)," \
    "a few minutes on a 2-core machine; later runs rebuild only what changed" >&2
fi
cmake --preset native-release >/dev/null
cmake --build build/native-release --target Quorvex winsim_bin >&2
export ProgramData="${ProgramData:-$root/data}"
# The stand-ins for the Windows tools come first on PATH, with their state beside the data.
export WINSIM_STATE="${WINSIM_STATE:-$ProgramData/winsim}"
export PATH="$root/build/native-release/winsim-bin:$PATH"
mkdir -p "$ProgramData" "$WINSIM_STATE"
# Until config.json holds a token every load draws a new one and no signed request can
# pass; on Windows the installation saves it first. Here the first run does.
if [ $# -eq 0 ] && [ ! -e "$ProgramData/Quorvex/config.json" ]; then
  "$root/build/native-release/Quorvex" --settoken >/dev/null
fi
exec "$root/build/native-release/Quorvex" "$@"
