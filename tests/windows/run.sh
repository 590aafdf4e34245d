#!/usr/bin/env bash
# Runs the Windows unit tests (kiru_windows_tests.exe) under Wine, in a fresh prefix and home of their own and
# on an Xvfb screen of their own (the Win32 tests make windows):
#   tests/windows/run.sh BUILD_DIR [GoogleTest options]
# Fails when a test fails; GoogleTest's whole output is shown then, its summary otherwise.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 BUILD_DIR [GoogleTest options]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
shift
exe="$build/kiru_windows_tests.exe"
if [ ! -f "$exe" ]; then
  echo "run.sh: $exe is not built" >&2
  exit 1
fi
for tool in wine wineboot wineserver Xvfb; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kiru-wine-tests.XXXXXX")"
xvfb_pid=""
export WINEPREFIX="$tmp/prefix" HOME="$tmp/home" WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$HOME"

# Xvfb picks a free display itself and names it on the descriptor it is given, once it accepts clients; it
# closes the pipe without a name when it cannot start.
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
read -r -t 30 display <"$tmp/display" || true
if [ -z "$display" ]; then
  echo "run.sh: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

wineboot --init >"$tmp/wineboot.log" 2>&1 || {
  cat "$tmp/wineboot.log" >&2
  exit 1
}
wineserver -w

status=0
(cd "$build" && wine "$exe" --gtest_color=no "$@") >"$tmp/output.txt" 2>&1 || status=$?
if ((status != 0)); then
  cat "$tmp/output.txt"
  echo "run.sh: kiru_windows_tests.exe failed (exit status $status)" >&2
  exit 1
fi
grep -E '^\[  (PASSED|SKIPPED) |^\[==========\] ' "$tmp/output.txt" || true
