#!/usr/bin/env bash
# The deployed app under Wine on the `windows` platform plugin, in a real X
# window (a private Xvfb), with the platform options the app picks for itself:
# orvu_vpn.exe started with a stored key keeps running and loads it, and
# orvu_vpn_showcase.exe --window draws every state, keys on screen, in both
# languages, with no crash and no QML warning.
# Usage: real_window_test.sh DIST_DIR SHOWCASE_DIST_DIR LINUX_ORVU_VPN_SHOWCASE
#        (inside a fresh Wine prefix)
set -uo pipefail
dist=$1
showcase=$2
linux_showcase=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/orvu-window.XXXXXX")
xvfb_pid=""
app_pid=""
shots_pid=""
cleanup() {
  [ -n "$shots_pid" ] && kill "$shots_pid" 2>/dev/null
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=shots_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/shots_common.sh"

# A display of our own; Xvfb picks a free number and tells it on the fd.
exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# The prefix was booted before this display existed, and Wine's desktop
# process keeps the display it started on: start it again on ours.
/usr/lib/wine/wineserver -k >/dev/null 2>&1
/usr/lib/wine/wineserver -w >/dev/null 2>&1
# The Direct3D renderer draws nothing under Wine; the window is real either way.
export WINEQT_QUICK_BACKEND=software WINEQT_FORCE_STDERR_LOGGING=1
# Nothing the app reaches for leaves this machine.
for v in BACKEND_BASE_URL CONNECTIVITY_CHECK_BASE_URL GEO_IP_PRIMARY_BASE_URL \
         GEO_IP_FALLBACK_BASE_URL WARP_API_BASE_URL PRODUCT_SITE_BASE_URL FLAG_IMAGE_BASE_URL; do
  export "ORVU_$v=http://127.0.0.1:1"
done
# A crash prints its backtrace instead of waiting on a dialog.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1

# ---- the product, with a key stored as an earlier run left it ----
link='vless://11111111-2222-3333-4444-555555555555@127.0.0.1:9?type=tcp&security=none#Tokyo'
/usr/lib/wine/wine64 reg add 'HKCU\Software\Orvu\Orvu VPN' /v orvu_key_sources /t REG_SZ \
  /d "$link" /f >/dev/null 2>&1 || fail "could not store the key"
/usr/lib/wine/wine64 "$dist/orvu_vpn.exe" >"$work/app.log" 2>&1 &
app_pid=$!
sleep 25
if ! kill -0 "$app_pid" 2>/dev/null; then
  fail "orvu_vpn.exe with a stored key ended by itself:"
  cat "$work/app.log"
fi
if grep -q "Unhandled" "$work/app.log"; then
  fail "orvu_vpn.exe crashed:"
  cat "$work/app.log"
fi
log=$(find "$WINEPREFIX/drive_c/users" -path "*Orvu VPN*" -name "*.log" 2>/dev/null | head -n1)
if [ -z "$log" ] || ! grep -q "loaded 1 of 1 stored keys" "$log"; then
  fail "the app log does not say the stored key was loaded (${log:-no log})"
fi
# Flag pictures cannot load (their host is 127.0.0.1:1): the flag shows its letters.
qml_warnings() { grep "qrc:/" "$1" | grep -v "QQuickImage: Connection refused"; }
if qml_warnings "$work/app.log" >/dev/null; then
  fail "QML warnings from orvu_vpn.exe:"
  cat "$work/app.log"
fi
grep -q "Failed to create platform window" "$work/app.log" && fail "no real window was made"
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""
[ "$failed" -eq 0 ] && echo "ok: orvu_vpn.exe ran 25 s in a real window with a stored key"

# ---- every state, drawn in a real window ----
# The same states as the Linux showcase draws offscreen.
mkdir -p "$work/linux"
QT_QPA_PLATFORM=offscreen "$linux_showcase" --screenshot "$work/linux" --lang en >"$work/linux.log" 2>&1 \
  || fail "the Linux showcase failed: $(cat "$work/linux.log")"
expected=$(cd "$work/linux" && ls -- *.png 2>/dev/null | sort)
[ -n "$expected" ] || fail "the Linux showcase drew nothing"
for lang in en my; do
  mkdir -p "$work/$lang"
  /usr/lib/wine/wine64 "$showcase/orvu_vpn_showcase.exe" --window \
    --screenshot "Z:${work//\//\\}\\$lang" --lang "$lang" >"$work/shots-$lang.log" 2>&1 &
  shots_pid=$!
  # Every state drawn, or the process gone, or 300 s.
  for _ in $(seq 300); do
    kill -0 "$shots_pid" 2>/dev/null || break
    [ "$(cd "$work/$lang" && ls -- *.png 2>/dev/null | sort)" = "$expected" ] && break
    sleep 1
  done
  # Under Wine 8 the windows plugin's shutdown does not always return: given
  # every state, the test ends the process; a crash or a missing state fails.
  exited=yes
  for _ in $(seq 15); do kill -0 "$shots_pid" 2>/dev/null || break; sleep 1; done
  if kill -0 "$shots_pid" 2>/dev/null; then
    exited=no
    kill "$shots_pid" 2>/dev/null
  fi
  wait "$shots_pid" 2>/dev/null
  code=$?
  if grep -q "Unhandled" "$work/shots-$lang.log" || { [ "$exited" = yes ] && [ "$code" -ne 0 ]; }; then
    fail "orvu_vpn_showcase.exe --window ($lang) failed (exit $code):"
    cat "$work/shots-$lang.log"
  fi
  if qml_warnings "$work/shots-$lang.log" >/dev/null; then
    fail "QML warnings ($lang):"
    cat "$work/shots-$lang.log"
  fi
  grep -q "Failed to create platform window" "$work/shots-$lang.log" && fail "no real window ($lang)"
  drawn=$(cd "$work/$lang" && ls -- *.png 2>/dev/null | sort)
  if [ "$drawn" != "$expected" ]; then
    fail "states drawn in the window ($lang) differ from the Linux run:"
    diff <(echo "$expected") <(echo "$drawn")
  fi
  expect_drawn "$work/$lang" "$lang"
  echo "window run ($lang): $(wc -l <<<"$drawn") states, exited by itself: $exited"
done

finish "$work" "the windows plugin in a real window under Wine"
