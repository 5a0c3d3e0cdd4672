#!/usr/bin/env bash
# Measures loading a jobs file of 100,000 jobs with the built binary, and
# with a baseline build when one is named: wall time and peak resident set
# of `--validate` (load and job table), and of the load alone (`--run` of a
# job that is not there, which loads the file and prints no table).
#   scripts/measure_load.sh BUILD_DIR [BASELINE_BUILD_DIR] [RUNS]
# Use Release builds; each figure is the median of RUNS runs (default 5).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [BASELINE_BUILD_DIR] [RUNS]}
baseline=${2:-}
runs=${3:-5}
# The runs happen in a scratch directory: the builds are named absolutely.
for dir in "$build" ${baseline:+"$baseline"}; do
  if [ ! -x "$dir/tickwork" ]; then
    echo "$0: no tickwork binary in $dir" >&2
    exit 2
  fi
done
build=$(realpath "$build")
[ -n "$baseline" ] && baseline=$(realpath "$baseline")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mix of jobs_bench: six everyday schedules, every tenth job disabled,
# and a hundred scripts that the jobs share (--validate compiles each one).
mkdir -p "$work/scripts"
for ((i = 0; i < 100; i++)); do echo "print('job $i')" >"$work/scripts/job-$i.lua"; done
python3 - "$work/big.json" <<'PY'
import sys
schedules = ["*/15 * * * * *", "0 */5 * * * *", "0 30 2 * * *",
             "0 0 12 * * MON-FRI", "0 0 0 1 * * 2031-2040",
             "5,35 10-20 * * * *"]
count = 100_000
with open(sys.argv[1], "w") as out:
    out.write('{\n  "jobs": [\n')
    for i in range(count):
        off = ', "enabled": false' if i % 10 == 9 else ""
        sep = ",\n" if i + 1 < count else "\n"
        out.write(f'    {{"name": "job-{i}", "cron": "{schedules[i % 6]}", '
                  f'"script": "scripts/job-{i % 100}.lua"{off}}}{sep}')
    out.write("  ]\n}\n")
PY

# measure BINARY ARGS... -> "MILLISECONDS KIB", medians over $runs runs
measure() {
  local binary=$1
  shift
  local i
  : >"$work/runs"
  for ((i = 0; i < runs; i++)); do
    # Timed here to the millisecond: time(1) gives hundredths only.
    local start end
    start=$(date +%s%N)
    (cd "$work" && /usr/bin/time -f '%M' -o "$work/time" "$binary" "$@" \
      -c "$work/big.json" --log-level off -l "$work/log.txt" \
      >/dev/null 2>&1) || true
    end=$(date +%s%N)
    # The last line: a failing status adds a line of its own before it.
    echo "$(((end - start) / 1000000)) $(tail -n 1 "$work/time")" >>"$work/runs"
  done
  local middle=$(((runs + 1) / 2))
  echo "$(cut -d' ' -f1 "$work/runs" | sort -n | sed -n "${middle}p")" \
    "$(cut -d' ' -f2 "$work/runs" | sort -n | sed -n "${middle}p")"
}

# show "MILLISECONDS KIB" -> "seconds, MB (MiB)"; MB are 10^6 bytes, as
# goals are written, MiB 2^20.
show() {
  local ms kib
  read -r ms kib <<<"$1"
  awk -v ms="$ms" -v k="$kib" 'BEGIN {
    printf "%.3f s, %.1f MB (%.1f MiB)", ms / 1000, k * 1024 / 1e6, k / 1024
  }'
}

# ratio NEW OLD -> NEW / OLD
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

declare -A figures
report() {
  local dir=$1
  local validate load
  validate=$(measure "$dir/tickwork" --validate)
  load=$(measure "$dir/tickwork" --run no-such-job)
  figures[$dir.validate]=$validate
  figures[$dir.load]=$load
  echo "$dir"
  echo "  --validate:   $(show "$validate")"
  echo "  load alone:   $(show "$load")"
}

report "$build"
if [ -n "$baseline" ]; then
  report "$baseline"
  echo "ratios to the baseline (time, peak)"
  for what in validate load; do
    read -r new_ms new_kib <<<"${figures[$build.$what]}"
    read -r old_ms old_kib <<<"${figures[$baseline.$what]}"
    printf '  %-12s  %s, %s\n' "$what" "$(ratio "$new_ms" "$old_ms")" \
      "$(ratio "$new_kib" "$old_kib")"
  done
fi
exit 0
