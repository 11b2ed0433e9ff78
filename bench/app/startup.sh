#!/usr/bin/env bash
# Time from process start until the main window is shown and laid out.
# The program closes its window as soon as it is built when
# QUORVELAN_EXIT_AFTER_START=1, so each run's wall time covers start-up,
# window building and layout (and the short teardown after it).
#
#   bench/app/startup.sh [path/to/quorvelan] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=${1:-${QV_BUILD_DIR:-$root/build}/bin/quorvelan}
runs=${2:-31}
[[ -x $program ]] || { echo "no program at $program; build it first"; exit 1; }

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export QUORVELAN_EXIT_AFTER_START=1

"$program" >/dev/null 2>&1  # warm the file cache once

if command -v hyperfine >/dev/null; then
  exec hyperfine --warmup 3 --runs "$runs" "$program"
fi

times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$program" >/dev/null 2>&1 || { echo "run $i failed"; exit 1; }
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((runs / 2))]}
printf 'runs: %d  median: %d.%03d ms  min: %d.%03d ms  max: %d.%03d ms\n' "$runs" \
  $((median / 1000)) $((median % 1000)) \
  $((sorted[0] / 1000)) $((sorted[0] % 1000)) \
  $((sorted[runs - 1] / 1000)) $((sorted[runs - 1] % 1000))
