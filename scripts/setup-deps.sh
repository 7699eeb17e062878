#!/usr/bin/env bash
# Installs the build and test dependencies of both builds (native and Quorvex.exe under
# Wine). Does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format clang libclang-rt-14-dev
  nlohmann-json3-dev libasio-dev libssl-dev libcurl4-openssl-dev
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine wine64 iproute2 procps openssl python3 locales
)
command -v npm >/dev/null || packages+=(nodejs npm)

# A real PowerShell grammar from the npm registry, for the test that parses every script the
# agent composes (tests/tools/ps_grammar).
grammar="$(dirname "$0")/../tests/tools/ps_grammar"
install_grammar() {
  [ -d "$grammar/node_modules/tree-sitter-powershell" ] && return 0
  npm ci --prefix "$grammar" --no-audit --no-fund --loglevel=error
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The Chinese locale makes Wine run programs with the Chinese console code page (936).
need_locale() { ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; }
if [ ${#missing[@]} -eq 0 ]; then
  need_locale && localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
  install_grammar
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
need_locale && localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
install_grammar
exit 0
