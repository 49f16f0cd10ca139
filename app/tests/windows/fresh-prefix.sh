#!/usr/bin/env bash
# Runs a command in a Wine prefix of its own, made fresh for it and removed
# after, so no earlier run (a registered service above all) decides the result.
# The prefix is in $WINEPREFIX for the command. Extra DLL folders for Windows
# programs go in $ORVU_WINE_DLL_DIRS (Linux paths, :-separated).
set -uo pipefail
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orvu-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# The wineserver and the device services wineboot starts keep no link to our
# output, which ctest waits on.
# A wineboot that fails at once (seen right after another prefix's wineserver
# was told to end) gets one more try in a clean prefix.
boot() { timeout 180 /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1; }
if ! boot; then
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" && mkdir -p "$prefix"
  sleep 2
  if ! boot; then
    echo "fresh-prefix: wineboot failed twice" >&2
    exit 1
  fi
fi
if [ -n "${ORVU_WINE_DLL_DIRS:-}" ]; then
  path=""
  IFS=: read -ra dirs <<<"$ORVU_WINE_DLL_DIRS"
  for d in "${dirs[@]}"; do path="${path:+$path;}Z:${d//\//\\}"; done
  export WINEPATH="$path"
fi
"$@"
