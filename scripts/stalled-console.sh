#!/usr/bin/env bash
# A job that prints 20,000 lines while standard output is a pipe whose
# reader sleeps first: how long the job takes, how long the program takes,
# and what reaches the console and the log file.
#   scripts/stalled-console.sh [path/to/tickwork] [reader's sleep, s]
set -euo pipefail

binary=$(realpath "${1:-build/tickwork}")
pause=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo '{"jobs": [{"name": "loud", "cron": "0 0 0 1 1 *", "script": "loud.lua"}]}' \
  >jobs.json
echo 'for i = 1, 20000 do print(i, string.rep("y", 100)) end' >loud.lua

( start=$(date +%s%N)
  "$binary" --no-color --run loud 2>err.txt || true
  echo "program: $(( ($(date +%s%N) - start) / 1000000 )) ms" >timing.txt
) | ( sleep "$pause"; cat >console.txt )

cat timing.txt
grep -ho "Job 'loud' finished in .*" logs/tickwork.log
echo "log file: $(grep -c '\[loud\]' logs/tickwork.log) of 20000 lines"
echo "console:  $(grep -c '\[loud\]' console.txt) of 20000 lines"
cat err.txt | grep -o '[0-9]* console line(s) dropped' || true
