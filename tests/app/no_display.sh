#!/usr/bin/env bash
# Without a display the program ends at once with one line that says it
# needs one and how to run it headless, not with Qt's abort.
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
# No display named, then one that is named but not there.
for display in "" ":4093"; do
  if [[ -z $display ]]; then
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >"$work/out" 2>"$work/err" </dev/null
  else
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" "$program" >"$work/out" 2>"$work/err" </dev/null
  fi
  code=$?
  lines=$(wc -l <"$work/err")
  if [[ $code -ne 1 ]]; then
    echo "DISPLAY='$display': exit code $code, expected 1"; fail=1
  fi
  if [[ $lines -ne 1 ]] || ! grep -q 'needs a graphical display' "$work/err" || ! grep -q 'xvfb-run' "$work/err"; then
    echo "DISPLAY='$display': expected one line naming the display and xvfb-run, got:"; cat "$work/err"; fail=1
  fi
done
[[ $fail -eq 0 ]] && echo "one line, exit code 1"
exit $fail
