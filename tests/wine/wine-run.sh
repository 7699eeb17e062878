#!/usr/bin/env bash
# Runs a Windows program under Wine with a prepared, headless prefix and passes its exit
# code through. Used as the emulator that ctest runs the Windows test executables with.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
#
# Environment:
#   QVX_WINEPREFIX            the prefix (default: $HOME/.cache/quorvex-wine); created on
#                             first use, updated when the installed Wine changes
#   QVX_WINESERVER_PERSIST    seconds the Wine server stays up after its last client
#                             (default 600), so consecutive runs start warm
#   WINEDLLOVERRIDES          appended to the overrides set here
#   QVX_WINEDEBUG             Wine's debug channels for the program (default: -all);
#                             err+all shows Wine's own error messages
#
# Several copies may run at once (ctest -j): preparation happens under an exclusive lock,
# and every Wine process that outlives its caller (the server, the service manager and
# the services it starts) is started with its standard streams on /dev/null, so a reader
# of this script's output sees end of file when the program ends.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

if [ -n "${QVX_WINEPREFIX:-}" ]; then
  prefix=$QVX_WINEPREFIX
elif [ -n "${HOME:-}" ] && [ -d "$HOME" ] && [ -w "$HOME" ]; then
  prefix=$HOME/.cache/quorvex-wine
else
  prefix=${TMPDIR:-/tmp}/quorvex-wine-$(id -u)
fi
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
persist=${QVX_WINESERVER_PERSIST:-600}

mkdir -p "$(dirname "$prefix")"
marker=$prefix/.quorvex-ready
wine_version=$(wine --version 2>/dev/null || true)
if [ -z "$wine_version" ]; then
  echo "$0: wine is not installed" >&2
  exit 127
fi

# Holds the lock on file descriptor 9 until the block ends.
{
  flock 9
  if [ ! -f "$marker" ] || [ "$(cat "$marker")" != "$wine_version" ]; then
    started=$(date +%s%N)
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    # Mono and Gecko are not shipped and not needed; skipping them avoids the
    # download prompts a headless machine cannot answer.
    if ! WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree=d;mshtml=d" \
      wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
      echo "$0: wineboot -i failed for $prefix" >&2
      exit 1
    fi
    # The server writes the new registry to disk when it exits, a few seconds after
    # its last client; only then is the prefix complete.
    timeout 120 wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    printf '%s' "$wine_version" >"$marker"
    echo "$0: prepared Wine prefix $prefix in $((($(date +%s%N) - started) / 1000000)) ms" >&2
  fi
  # Starts the server if none runs for this prefix (it exits with 2 when one already
  # runs), then the service manager and the auto-start services with it, detached from
  # the caller's streams instead of inheriting them from the program below.
  if wineserver -p"$persist" </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$prefix.lock"

WINEDEBUG=${QVX_WINEDEBUG:--all} exec wine "$@"
