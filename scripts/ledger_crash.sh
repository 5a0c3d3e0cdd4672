#!/usr/bin/env bash
# Kills a live scheduler with SIGKILL at random moments and checks the run
# ledger after each kill: the database opens and passes PRAGMA
# integrity_check, and every run the log shows as started is in the ledger,
# but those of the pass the kill cut into: the scheduler writes records a
# few milliseconds behind its runs, so a kill may take one pass's.
#
#   scripts/ledger_crash.sh [BINARY] [KILLS] [JOBS]
#
# BINARY defaults to build/tickwork, KILLS to 20, JOBS (every second) to 50.
# Prints one line per kill and a summary; exits 1 when any check failed.
set -euo pipefail

binary=$(realpath "${1:-build/tickwork}")
kills=${2:-20}
jobs=${3:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Empty jobs, and one that keeps the Lua state busy for a while, so that
# kills land between a start and its end too.
: > empty.lua
printf 'local x = 0\nfor i = 1, 3000000 do x = x + i end\n' > busy.lua
{
  printf '{"jobs": [\n'
  printf '  {"name": "busy", "cron": "* * * * * *", "script": "busy.lua"}'
  for ((i = 0; i < jobs; i++)); do
    printf ',\n  {"name": "job%d", "cron": "* * * * * *", "script": "empty.lua"}' "$i"
  done
  printf '\n]}\n'
} > jobs.json

failures=0
for ((k = 1; k <= kills; k++)); do
  "$binary" --no-color --log-file run.log > /dev/null 2>&1 &
  pid=$!
  # Between 0.3 s and 3.3 s: in a pass, between passes, mid-write.
  sleep "$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.3f", 0.3 + rand() * 3 }')"
  kill -9 "$pid"
  wait "$pid" 2> /dev/null || true

  integrity=$(sqlite3 tickwork.db 'PRAGMA integrity_check;' 2>&1 || true)
  # Runs per job: started in the log, rows (not skips) in the ledger.
  missing=$(
    {
      sqlite3 -separator ' ' tickwork.db \
        "SELECT job, count(*) FROM runs WHERE outcome IS NULL OR outcome <> 'skipped' GROUP BY job;" |
        sed 's/^/L /'
      grep -o "Starting job '[^']*'" run.log | sed "s/Starting job '\(.*\)'/\1/" |
        sort | uniq -c | awk '{ print "S " $2 " " $1 }'
    } | awk '$1 == "L" { ledger[$2] = $3 } $1 == "S" { started[$2] = $3 }
             END { m = 0; for (j in started) if (started[j] > ledger[j] + 0) m += started[j] - ledger[j]; print m }'
  )
  started=$(grep -c "Starting job" run.log || true)
  rows=$(sqlite3 tickwork.db "SELECT count(*) FROM runs WHERE outcome IS NULL OR outcome <> 'skipped';")
  unfinished=$(sqlite3 tickwork.db "SELECT count(*) FROM runs WHERE end_ms IS NULL;")
  verdict=ok
  if [[ "$integrity" != "ok" || "$missing" -gt $((jobs + 1)) ]]; then
    verdict=FAILED
    failures=$((failures + 1))
  fi
  printf 'kill %2d: integrity %s; started in log %d, in ledger %d, missing %s, never finished %d: %s\n' \
    "$k" "$integrity" "$started" "$rows" "$missing" "$unfinished" "$verdict"
done

printf '%d kills, %d failed checks\n' "$kills" "$failures"
[[ $failures -eq 0 ]]
