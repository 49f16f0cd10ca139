#!/usr/bin/env bash
# The deployed orvu_vpn_showcase.exe draws every screen state under Wine in both
# languages, offscreen with the fonts from its resources, with no QML warning,
# into the same files at the same image sizes as the Linux app.
# Usage: screenshots_test.sh SHOWCASE_DEPLOY_DIR LINUX_ORVU_VPN_SHOWCASE  (inside a fresh Wine prefix)
set -uo pipefail
dist=$1
linux_app=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvu-shots.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=shots_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/shots_common.sh"

[ -x "$linux_app" ] || { echo "FAIL: no Linux app at $linux_app (build the dev preset first)"; exit 1; }

# "name width height" per PNG, sorted.
sizes() {
  python3 - "$1" <<'PY'
import os, struct, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if name.endswith(".png"):
        with open(os.path.join(d, name), "rb") as f:
            head = f.read(24)
        w, h = struct.unpack(">II", head[16:24])
        print(name, w, h)
PY
}

for lang in en my; do
  mkdir -p "$work/win-$lang" "$work/linux-$lang"
  QT_QPA_PLATFORM=offscreen "$linux_app" --screenshot "$work/linux-$lang" --lang "$lang" \
    >"$work/linux-$lang.log" 2>&1 || fail "the Linux run ($lang) failed: $(cat "$work/linux-$lang.log")"
  # Qt under Wine prints to stderr only when told (WINEQT_ becomes QT_ inside).
  start=$(date +%s.%N)
  WINEQT_FORCE_STDERR_LOGGING=1 timeout 300 /usr/lib/wine/wine64 "$dist/orvu_vpn_showcase.exe" \
    --screenshot "Z:${work//\//\\}\\win-$lang" --lang "$lang" >"$work/win-$lang.log" 2>&1
  code=$?
  end=$(date +%s.%N)
  echo "wine run ($lang): exit $code in $(python3 -c "print(round($end - $start, 1))") s"
  if [ "$code" -ne 0 ]; then
    fail "orvu_vpn_showcase.exe --screenshot ($lang) exited with $code:"
    cat "$work/win-$lang.log"
  fi
  if grep -q "qrc:/" "$work/win-$lang.log"; then
    fail "QML warnings under Wine ($lang):"
    cat "$work/win-$lang.log"
  fi
  linux=$(sizes "$work/linux-$lang")
  win=$(sizes "$work/win-$lang")
  count=$(wc -l <<<"$win")
  if [ -z "$linux" ]; then
    fail "the Linux run ($lang) drew nothing"
  elif [ "$linux" != "$win" ]; then
    fail "files or sizes differ from the Linux run ($lang):"
    diff <(echo "$linux") <(echo "$win")
  else
    echo "ok: $count states in '$lang', same files and sizes as on Linux"
  fi
  expect_drawn "$work/win-$lang" "$lang"
done

finish "$work" "screenshots under Wine"
