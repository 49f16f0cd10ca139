#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own: silent install, an
# upgrade over it, a second setup while one runs, a damaged install put right,
# silent uninstall, the undo when the service will not install, and an install
# with /D= and /NODESKTOP. Each user's own settings survive all of it.
# Usage: installer_test.sh OrvuVPN-Setup-X.Y.Z.exe
set -euo pipefail

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 OrvuVPN-Setup-X.Y.Z.exe" >&2; exit 2; }
setup=$(realpath "$1")
version=$(basename "$setup" | sed -n 's/^OrvuVPN-Setup-\([0-9.]*[0-9]\)\.exe$/\1/p')
[ -n "$version" ] || { echo "FAIL: no version in the file name $setup" >&2; exit 2; }
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvu-installer-test.XXXXXX")
prefix=$work/prefix
mkdir "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C
# Nothing in the host's menus and home, and no offer to download Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=1; }
# A step the later ones build on: no point going on without it.
fatal() {
  echo "FAIL: $*"
  [ -s "$work/out" ] && sed 's/^/  | /' "$work/out"
  exit 1
}

# Every Wine call has a limit; its output goes to $work/out, and it keeps no
# hold on our stdin or output (ctest waits for those pipes to close).
w() {
  local limit=$1
  shift
  timeout "$limit" "$wine" "$@" </dev/null >"$work/out" 2>&1
}
now() { date +%s.%N; }
since() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 1))" "$1" "$(now)"; }

dir_win='C:\Program Files\Orvu VPN'
dir=$prefix/drive_c/Program\ Files/Orvu\ VPN
programs_lnk=$prefix/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Orvu\ VPN.lnk
desktop_lnk=$prefix/drive_c/users/Public/Desktop/Orvu\ VPN.lnk
data_dir=$prefix/drive_c/ProgramData/OrvuVPN
scheme='HKLM\Software\Classes\orvu'
uninst='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvuVPN'
svc_key='HKLM\System\CurrentControlSet\Services\OrvuVPNService'
settings='HKCU\Software\Orvu\Orvu VPN'

# Windows path (C:\..., quoted or not) to its place in the prefix.
host_path() {
  local p=${1#\"}
  p=${p%%\"*}
  p=${p//\\//}
  echo "$prefix/drive_c/${p#[Cc]:/}"
}

# ---- the registry, read a few keys at a time (each Wine call costs ~0.5 s) ----

# Every value under the product's keys as "KEY<TAB>name<TAB>data" lines, key
# upper-cased in HKLM\... form; the default value is named "(Default)".
snapshot() {
  : >"$work/reg.tsv"
  local key
  for key in "$scheme" "$uninst" "$svc_key" "$settings"; do
    w 30 reg query "$key" /s || continue
    tr -d '\r' <"$work/out" | awk -v OFS='\t' '
      /^HKEY_/ {
        key = toupper($0)
        sub(/^HKEY_LOCAL_MACHINE/, "HKLM", key)
        sub(/^HKEY_CURRENT_USER/, "HKCU", key)
        next
      }
      /^    / {
        line = substr($0, 5)
        if (match(line, /    REG_[A-Z_]+(    |$)/)) {
          print key, substr(line, 1, RSTART - 1), substr(line, RSTART + RLENGTH)
        }
      }' >>"$work/reg.tsv"
  done
}
upper() { tr '[:lower:]' '[:upper:]' <<<"$1"; }
value() {
  awk -F'\t' -v k="$(upper "$1")" -v n="${2:-(Default)}" \
    '$1 == k && $2 == n { print $3; found = 1; exit } END { exit !found }' "$work/reg.tsv"
}
has_key() { awk -F'\t' -v k="$(upper "$1")" 'index($1, k) == 1 { found = 1 } END { exit !found }' "$work/reg.tsv"; }
# LABEL, then KEY NAME WANT triples: one line for the group.
expect_values() {
  local label=$1 bad="" got
  shift
  while [ $# -ge 3 ]; do
    got=$(value "$1" "$2") || got="<missing>"
    [ "$got" = "$3" ] || bad="$bad; $1 [${2:-(default)}]: want '$3', got '$got'"
    shift 3
  done
  if [ -z "$bad" ]; then ok "$label"; else fail "$label$bad"; fi
}

service_state() {
  w 30 sc query OrvuVPNService || { echo "not registered"; return; }
  tr -d '\r' <"$work/out" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}
wait_running() {
  local state
  for _ in $(seq 1 40); do
    state=$(service_state)
    [ "$state" = RUNNING ] && return 0
    sleep 0.5
  done
  echo "$state"
  return 1
}

run_setup() {
  local start
  start=$(now)
  set +e
  w 180 "$setup" /S "$@"
  setup_code=$?
  set -e
  setup_time=$(since "$start")
}

# Everything a good install leaves, in the folder $1 (a Windows path).
check_installed() {
  local at=$1 host missing="" f
  host=$(host_path "$at")
  for f in orvu_vpn.exe orvusvc.exe orvuctl.exe uninstall.exe qt.conf plugins qml; do
    [ -e "$host/$f" ] || missing="$missing $f"
  done
  if [ -z "$missing" ]; then ok "program files in $at"; else fail "missing in $at:$missing"; fi

  snapshot
  expect_values "orvu: links open $at\\orvu_vpn.exe" \
    "$scheme" "" "URL:Orvu VPN" \
    "$scheme" "URL Protocol" "" \
    "$scheme\\DefaultIcon" "" "\"$at\\orvu_vpn.exe\",0" \
    "$scheme\\shell\\open\\command" "" "\"$at\\orvu_vpn.exe\" \"%1\""
  expect_values "Add/Remove Programs entry for $version in $at" \
    "$uninst" DisplayName "Orvu VPN" \
    "$uninst" DisplayVersion "$version" \
    "$uninst" Publisher "Orvu Labs" \
    "$uninst" InstallLocation "$at" \
    "$uninst" UninstallString "\"$at\\uninstall.exe\"" \
    "$uninst" QuietUninstallString "\"$at\\uninstall.exe\" /S" \
    "$uninst" NoModify 0x1 \
    "$uninst" NoRepair 0x1
  local size
  size=$(value "$uninst" EstimatedSize) || size=0
  # The fake and the real deploy folder both weigh well over a megabyte.
  if [ $((size)) -gt 1024 ]; then ok "EstimatedSize $((size)) KB"; else fail "EstimatedSize '$size'"; fi

  if [ -f "$programs_lnk" ] && grep -qa 'orvu_vpn\.exe' "$programs_lnk"; then
    ok "Start menu shortcut to orvu_vpn.exe"
  else
    fail "no Start menu shortcut to orvu_vpn.exe at $programs_lnk"
  fi

  # A path with a blank must be quoted, else Windows tries C:\Program.exe first.
  local image want="$at\\orvusvc.exe"
  image=$(value "$svc_key" ImagePath) || image=""
  [[ $want == *" "* ]] && want="\"$want\""
  if [ "$image" = "$want" ] || [ "$image" = "\"$want\"" ]; then
    ok "service ImagePath $image"
  else
    fail "service ImagePath '$image', want $want"
  fi
  [ -f "$(host_path "$image")" ] || fail "the service's program $image does not exist"
  local state
  if state=$(wait_running); then ok "service OrvuVPNService running"; else fail "service OrvuVPNService is $state"; fi
}

# Nothing of the product left, each user's settings kept.
check_removed() {
  local what=$1 at=$2
  snapshot
  local left=""
  [ -e "$(host_path "$at")" ] && left="$left $at ($(ls -A "$(host_path "$at")" | tr '\n' ' '))"
  has_key "$scheme" && left="$left scheme-keys"
  has_key "$uninst" && left="$left Add/Remove-entry"
  [ -e "$programs_lnk" ] && left="$left Start-menu-shortcut"
  [ -e "$desktop_lnk" ] && left="$left desktop-shortcut"
  has_key "$svc_key" && left="$left service"
  if [ -z "$left" ]; then ok "$what: files, scheme, entry, shortcuts and service gone"; else fail "$what left:$left"; fi
  expect_values "$what: the user's settings kept" "$settings" lang my
}

# Counted across the machine: an upgrade must not add a second of anything.
check_registered_once() {
  local entries services links
  w 60 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s
  entries=$(tr -d '\r' <"$work/out" | grep -c 'DisplayName    REG_SZ    Orvu VPN$' || true)
  # The 32-bit view too: a 32-bit setup would have written there.
  if w 60 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:32; then
    entries=$((entries + $(tr -d '\r' <"$work/out" | grep -c 'DisplayName    REG_SZ    Orvu VPN$' || true)))
  fi
  w 60 reg query 'HKLM\System\CurrentControlSet\Services' /s
  services=$(tr -d '\r' <"$work/out" | grep -c 'DisplayName    REG_SZ    Orvu VPN Service$' || true)
  links=$(find "$prefix/drive_c" -name 'Orvu VPN.lnk' | wc -l)
  if [ "$entries" -eq 1 ] && [ "$services" -eq 1 ] && [ "$links" -eq 2 ]; then
    ok "registered once: one Add/Remove entry, one service, two shortcuts"
  else
    fail "registered more than once: $entries entries, $services services, $links shortcuts"
  fi
}

# The QuietUninstallString as Add/Remove Programs runs it, through cmd so that
# the command line arrives as written. The uninstaller hands over to a copy of
# itself in %TEMP% (so that it can delete itself): wait for that to finish.
uninstall_quietly() {
  local at=$1 quiet start
  snapshot
  quiet=$(value "$uninst" QuietUninstallString) || fatal "no QuietUninstallString"
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$quiet" >"$prefix/drive_c/orvu-uninstall.cmd"
  start=$(now)
  w 60 cmd /c 'C:\orvu-uninstall.cmd' || fatal "the uninstaller exited with $?"
  # The data directory goes last.
  for _ in $(seq 1 120); do
    [ ! -e "$(host_path "$at")" ] && [ ! -e "$data_dir" ] && break
    sleep 0.5
  done
  ok "silent uninstall from $at done in $(since "$start") s"
}

# ---- a fresh prefix ----

start=$(now)
timeout 180 "$wine" wineboot -i </dev/null >/dev/null 2>&1 || fatal "wineboot failed"
# One server for the whole test, so that the service runs on between calls;
# wineboot's goes first, or two service managers would fight.
"$wineserver" -w
"$wineserver" -p 600 </dev/null >/dev/null 2>&1
# A new session's service manager first starts its own services and refuses
# other starts meanwhile ("database locked"): wait until a probe service gets
# as far as looking for its missing program.
w 30 sc create OrvuProbe binPath= 'C:\nothing-here.exe' || fatal "sc create failed"
for _ in $(seq 1 30); do
  w 30 net start OrvuProbe || true
  grep -qiE 'not found|cannot find' "$work/out" && break
  sleep 1
done
grep -qiE 'not found|cannot find' "$work/out" || fatal "the service manager never accepted a start"
w 30 sc delete OrvuProbe || true
w 30 reg add "$settings" /v lang /d my /f || fatal "reg add failed"
echo "prefix ready in $(since "$start") s"

# ---- silent install ----

run_setup
[ "$setup_code" -eq 0 ] || fatal "silent install exited with $setup_code after $setup_time s"
ok "silent install: exit 0 in $setup_time s"
check_installed "$dir_win"
if [ -f "$desktop_lnk" ]; then ok "desktop shortcut"; else fail "no desktop shortcut at $desktop_lnk"; fi
expect_values "the user's settings kept" "$settings" lang my
# The service keeps its data where the uninstaller removes it.
if [ -f "$data_dir/service.log" ]; then ok "the service's log in C:\ProgramData\OrvuVPN"; else fail "no service log in $data_dir"; fi

# ---- an upgrade over it ----

run_setup
[ "$setup_code" -eq 0 ] || fatal "upgrade exited with $setup_code after $setup_time s"
ok "upgrade: exit 0 in $setup_time s"
check_installed "$dir_win"
check_registered_once
expect_values "the user's settings kept" "$settings" lang my

# ---- one setup at a time ----

# A stand-in holds setup's mutex while a second setup starts.
cat >"$work/holder.nsi" <<EOF
Unicode true
Target amd64-unicode
OutFile "$work/holder.exe"
SilentInstall silent
RequestExecutionLevel user
!include LogicLib.nsh
Section
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Global\\OrvuVPNSetup") p .r0'
  FileOpen \$1 "\$EXEDIR\\held" w
  FileClose \$1
  \${Do}
    Sleep 200
  \${LoopUntil} \${FileExists} "\$EXEDIR\\release"
SectionEnd
EOF
makensis -V1 "$work/holder.nsi" >"$work/out" 2>&1 || fatal "could not build the mutex holder"
timeout 120 "$wine" "$work/holder.exe" </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 1 100); do [ -f "$work/held" ] && break; sleep 0.2; done
[ -f "$work/held" ] || fatal "the mutex holder never started"
# Any setup that got going would write its version back.
w 30 reg add "$uninst" /v DisplayVersion /d marker /f || fatal "reg add failed"
run_setup
touch "$work/release"
wait "$holder" || true
holder=""
snapshot
if [ "$setup_code" -eq 1 ] && [ "$(value "$uninst" DisplayVersion)" = marker ]; then
  ok "a second setup quits at once (exit 1 in $setup_time s), changing nothing"
else
  fail "a second setup ran beside the first (exit $setup_code)"
fi

# ---- a damaged install: its service's program is gone ----

rm -f "$dir/orvusvc.exe"
run_setup
[ "$setup_code" -eq 0 ] || fatal "setup over an install without orvusvc.exe exited with $setup_code"
ok "setup over an install without orvusvc.exe: exit 0 in $setup_time s"
check_installed "$dir_win"

# ---- silent uninstall ----

# The app's start at sign-in, as its Settings switch writes it, beside another program's.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
w 30 reg add "$run_key" /v "Orvu VPN" /t REG_SZ /d "\"$dir_win\\orvu_vpn.exe\" --minimized" /f \
  || fatal "could not write the Run value"
w 30 reg add "$run_key" /v "Other App" /t REG_SZ /d 'C:\other.exe' /f || fatal "could not write a Run value"
uninstall_quietly "$dir_win"
check_removed "uninstall" "$dir_win"
w 30 reg query "$run_key" /v "Orvu VPN" && fail "uninstall: the app still starts at sign-in" \
  || ok "uninstall: the user's Run value gone"
w 30 reg query "$run_key" /v "Other App" && ok "uninstall: another program's Run value left alone" \
  || fail "uninstall removed another program's Run value"
[ -e "$data_dir" ] && fail "uninstall: $data_dir is still there" || ok "uninstall: the service's data directory gone"

# ---- a service that will not install: setup takes everything back ----

# Another service holds our display name, so creating ours fails.
w 30 sc create OrvuSquatter binPath= 'C:\windows\system32\notepad.exe' DisplayName= 'Orvu VPN Service' \
  || fatal "could not register a service with our display name"
run_setup
if [ "$setup_code" -eq 2 ]; then
  ok "setup fails when its service will not install (exit 2 in $setup_time s)"
else
  fail "setup exited with $setup_code (want 2) although its service could not be registered"
fi
check_removed "undo" "$dir_win"
w 30 reg query 'HKLM\System\CurrentControlSet\Services\OrvuSquatter' && ok "undo: the other service left alone" \
  || fail "undo removed another program's service"
w 30 sc delete OrvuSquatter || fatal "could not remove the squatting service"

# ---- /D= and /NODESKTOP ----

# /D= must come last and unquoted: a folder without blanks.
run_setup /NODESKTOP '/D=C:\OrvuElsewhere'
[ "$setup_code" -eq 0 ] || fatal "install with /D= exited with $setup_code"
ok "install with /NODESKTOP /D=C:\\OrvuElsewhere: exit 0 in $setup_time s"
check_installed 'C:\OrvuElsewhere'
if [ -e "$desktop_lnk" ] || [ -e "$dir" ]; then
  fail "/D= or /NODESKTOP ignored: a desktop shortcut or $dir_win exists"
else
  ok "no desktop shortcut, nothing in $dir_win"
fi

# ---- uninstall with a dead service: the block is removed all the same ----

# A stand-in orvusvc.exe records what it is asked; as a program whose service
# died, its "uninstall" fails.
cat >"$work/standin.nsi" <<EOF
Unicode true
Target amd64-unicode
OutFile "$work/orvusvc.exe"
SilentInstall silent
RequestExecutionLevel user
!include FileFunc.nsh
Section
  \${GetParameters} \$0
  FileOpen \$1 "C:\\orvusvc-calls.txt" a
  FileSeek \$1 0 END
  FileWrite \$1 "\$0|"
  FileClose \$1
  StrCmp \$0 "uninstall" 0 +2
  SetErrorLevel 1
SectionEnd
EOF
makensis -V1 "$work/standin.nsi" >"$work/out" 2>&1 || fatal "could not build the orvusvc.exe stand-in"
w 30 taskkill /F /IM orvusvc.exe || true
cp "$work/orvusvc.exe" "$prefix/drive_c/OrvuElsewhere/orvusvc.exe"
uninstall_quietly 'C:\OrvuElsewhere'
calls=$(cat "$prefix/drive_c/orvusvc-calls.txt" 2>/dev/null || true)
if [ "$calls" = "uninstall|unblock|" ]; then
  ok "uninstall with a dead service still runs orvusvc.exe unblock"
else
  fail "the uninstaller asked orvusvc.exe for \"$calls\" (want uninstall, then unblock)"
fi

if [ "$failed" -ne 0 ]; then
  echo "installer test: FAILED"
  exit 1
fi
echo "installer test: all checks passed"
