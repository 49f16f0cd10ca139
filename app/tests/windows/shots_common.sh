# shellcheck shell=bash
# Sourced by the Wine window tests: their failure record, the check that drawn
# states carry content, and the end that keeps a failed run's files.
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A blank picture would still have the right size: every PNG in DIR must carry content.
# Usage: expect_drawn DIR LANG
expect_drawn() {
  local f
  for f in "$1"/*.png; do
    [ -e "$f" ] || continue
    [ "$(stat -c %s "$f")" -gt 5000 ] || fail "$(basename "$f") ($2) is nearly empty"
  done
}

# Exits 1 after any failure, copying the run's files to $ORVU_KEEP_SHOTS when
# set; otherwise prints "ok: WHAT".
# Usage: finish WORK_DIR WHAT
finish() {
  if [ "$failed" -ne 0 ]; then
    local keep=${ORVU_KEEP_SHOTS:-}
    if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$1"/* "$keep"/; fi
    exit 1
  fi
  echo "ok: $2"
}
