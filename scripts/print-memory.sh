#!/usr/bin/env bash
# Peak memory and run time of one huge print: a job script that prints a
# 1 GiB string, against the same script that only builds the string. The
# differences are what the logger's own copies cost.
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

measure() {  # measure JOB -> "peak-KiB seconds"
  (cd "$work" && /usr/bin/time -f '%M %e' "$binary" --no-color --run "$1" \
     -l "$work/$1.log" >"$work/$1.out" 2>"$work/$1.err") 2>&1 || true
  tail -n 1 "$work/$1.err"
}

read -r build_kib build_s <<<"$(measure build)"
read -r print_kib print_s <<<"$(measure print)"
echo "string built only: ${build_kib} KiB peak, ${build_s} s"
echo "string printed:    ${print_kib} KiB peak, ${print_s} s"
awk -v p="$print_kib" -v b="$build_kib" -v ps="$print_s" -v bs="$build_s" \
  'BEGIN { printf "printed / built: memory %.3f (%d KiB more), time %.2f\n",
           p / b, p - b, ps / bs }'
echo "console line: $(wc -c <"$work/print.out") bytes;" \
     "log file: $(wc -c <"$work/print.log") bytes"
grep -o '… ([0-9]* bytes cut)' "$work/print.log" | head -n 1
