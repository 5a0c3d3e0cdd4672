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

# measure BINARY ARGS... -> "seconds, megabytes", medians over $runs runs
measure() {
  local binary=$1
  shift
  local i
  : >"$work/runs"
  for ((i = 0; i < runs; i++)); do
    (cd "$work" && /usr/bin/time -f '%e %M' -o "$work/time" "$binary" "$@" \
      -c "$work/big.json" --log-level off -l "$work/log.txt" \
      >/dev/null 2>&1) || true
    # The last line: a failing status adds a line of its own before it.
    tail -n 1 "$work/time" >>"$work/runs"
  done
  local middle=$(((runs + 1) / 2))
  local seconds kib
  seconds=$(cut -d' ' -f1 "$work/runs" | sort -n | sed -n "${middle}p")
  kib=$(cut -d' ' -f2 "$work/runs" | sort -n | sed -n "${middle}p")
  echo "$seconds s, $((kib / 1024)) MiB"
}

report() {
  local dir=$1
  echo "$dir"
  echo "  --validate:   $(measure "$dir/tickwork" --validate)"
  echo "  load alone:   $(measure "$dir/tickwork" --run no-such-job)"
}

report "$build"
[ -n "$baseline" ] && report "$baseline"
exit 0
