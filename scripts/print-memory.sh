#!/usr/bin/env bash
# Peak memory of one huge print: a job script that prints a 1 GiB string,
# against the same script that only builds the string. The difference is
# what the logger's own copies cost.
#   scripts/print-memory.sh [path/to/tickwork] [size exponent, default 30]
set -euo pipefail

binary=$(realpath "${1:-build/tickwork}")
exponent=${2:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/jobs.json" <<JSON
{"jobs": [
  {"name": "print", "cron": "0 0 0 1 1 *", "script": "print.lua"},
  {"name": "build", "cron": "0 0 0 1 1 *", "script": "build.lua"}
]}
JSON
echo "local s = string.rep('x', 1 << $exponent) print(s)" >"$work/print.lua"
echo "local s = string.rep('x', 1 << $exponent) assert(#s > 0)" >"$work/build.lua"

peak_kib() {  # peak_kib JOB -> peak resident set size in KiB
  (cd "$work" && /usr/bin/time -f '%M' "$binary" --no-color --run "$1" \
     -l "$work/$1.log" >"$work/$1.out" 2>"$work/$1.err") 2>&1 || true
  tail -n 1 "$work/$1.err"
}

build=$(peak_kib build)
print=$(peak_kib print)
echo "string built only: ${build} KiB peak"
echo "string printed:    ${print} KiB peak"
awk -v p="$print" -v b="$build" \
  'BEGIN { printf "printed / built: %.3f, logger overhead: %d KiB\n", p / b, p - b }'
echo "console line: $(wc -c <"$work/print.out") bytes;" \
     "log file: $(wc -c <"$work/print.log") bytes"
grep -o '… ([0-9]* bytes cut)' "$work/print.log" | head -n 1
