#!/usr/bin/env bash
# Starts the program on a private virtual display and waits for its window.
set -uo pipefail
program=$1
for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number and tells us which.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

QT_QPA_PLATFORM=xcb "$program" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 150); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Quorvelan"'; then
    echo "found the window titled Quorvelan on $DISPLAY"
    exit 0
  fi
  if ! kill -0 "$app_pid" 2>/dev/null; then
    echo "the program ended before showing its window"; cat "$work/app.log" "$work/xvfb.log"; app_pid=""; exit 1
  fi
  sleep 0.1
done
echo "no window titled Quorvelan within 15 s"
cat "$work/app.log"
exit 1
