#!/usr/bin/env bash
# Shows, on the built binary, what a scheduler holding its SQLite ledger
# does in four situations, and prints what it finds:
#   lock    another program (sqlite3 inside BEGIN EXCLUSIVE) holds the file
#           for HOLD seconds: every due second ran, each once, and the
#           ledger holds each under its own second once the lock is gone;
#   second  a second scheduler and a --once on the same ledger are refused,
#           --run still records;
#   folder  the ledger's folder is deleted while the scheduler runs;
#   catchup a scheduler killed 250 ms before a catchUp job's due second
#           (libfaketime) catches it up after a restart.
#
#   scripts/sqlite_ledger_check.sh [BINARY] [HOLD]
#
# BINARY defaults to build/tickwork, HOLD to 10. Takes about HOLD + 30 s.
set -euo pipefail

binary=$(realpath "${1:-build/tickwork}")
hold=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)

: > empty.lua
jobs() {  # jobs N: N empty jobs due every second
  printf '{"jobs": ['
  for ((i = 0; i < $1; i++)); do
    ((i > 0)) && printf ','
    printf '\n  {"name": "job%d", "cron": "* * * * * *", "script": "empty.lua"}' "$i"
  done
  printf '\n]}\n'
}
jobs 5 > jobs.json

echo "== lock: sqlite3 holds BEGIN EXCLUSIVE for ${hold} s"
"$binary" --no-color > lock.out 2>&1 &
pid=$!
sleep 3
{ echo ".timeout 10000"; echo "BEGIN EXCLUSIVE;"; echo ".print held"
  sleep "$hold"; echo "COMMIT;"; } | sqlite3 tickwork.db
sleep 3
kill -INT "$pid"
wait "$pid"
grep -E "ledger|Ledger" lock.out || true
finished=$(grep -c "finished in" lock.out)
sqlite3 tickwork.db "
  SELECT 'rows ' || count(*) || ', (job, second) pairs ' ||
         count(DISTINCT job || ':' || due) || ', seconds ' ||
         (max(due) - min(due) + 1) || ' from first to last, per job'
  FROM runs WHERE manual = 0 AND job = 'job0';
  SELECT 'all jobs: rows ' || count(*) || ', pairs ' ||
         count(DISTINCT job || ':' || due) || ', outcomes ' ||
         group_concat(DISTINCT outcome)
  FROM runs WHERE manual = 0;"
echo "finished lines in the log: $finished"

echo "== second: a second scheduler, --once and --run beside a scheduler"
"$binary" --no-color > first.out 2>&1 &
pid=$!
sleep 1.5
set +e
"$binary" --no-color > second.out 2>&1; echo "second scheduler: exit $?"
"$binary" --no-color --once > once.out 2>&1; echo "--once: exit $?"
"$binary" --no-color --run job0 > run.out 2>&1; echo "--run job0: exit $?"
set -e
grep -h "in use" second.out once.out
echo "scheduler pid $pid; lock file holds $(cat tickwork.db.lock)"
kill -INT "$pid"
wait "$pid"
sqlite3 tickwork.db "SELECT 'manual rows: ' || count(*) FROM runs WHERE manual = 1"

echo "== folder: the ledger's folder deleted while running"
mkdir db
"$binary" --no-color --ledger db/ledger.db > folder.out 2>&1 &
pid=$!
sleep 2.5
before=$(sqlite3 db/ledger.db "SELECT count(*) FROM runs")
rm -rf db
echo "deleted db/ with $before rows"
sleep 3.5
kill -INT "$pid"
wait "$pid"
grep -E "Ledger|ledger" folder.out || true
sqlite3 db/ledger.db "SELECT 'new file: rows ' || count(*) || ', seconds ' ||
  count(DISTINCT due) || ', jobs known ' || (SELECT count(*) FROM jobs)
  FROM runs"

echo "== catchup: killed 250 ms before a catchUp job's due second"
if [[ -z "$faketime_lib" ]]; then
  echo "libfaketime is missing: skipped"
  exit 0
fi
mkdir catchup
cd catchup
: > empty.lua
cat > jobs.json <<'EOF'
{"jobs": [
  {"name": "noon", "cron": "0 0 12 * * *", "script": "empty.lua", "catchUp": true},
  {"name": "tick", "cron": "* * * * * *", "script": "empty.lua"}
]}
EOF
# exec: a job in the background is the binary itself, so that $! is its pid.
at() {
  LD_PRELOAD=$faketime_lib FAKETIME="@$1" TZ=UTC exec "$binary" --no-color "${@:2}"
}
# The day before: the ledger sees the jobs.
at "2030-05-31 11:59:58" > day0.out 2>&1 &
pid=$!
sleep 2.5
kill -INT "$pid"
wait "$pid"
at "2030-06-01 11:59:58" > killed.out 2>&1 &
pid=$!
sleep 1.75  # 11:59:59.75
kill -KILL "$pid"
wait "$pid" || true
echo "noon lines before the kill: $(grep -c "Job 'noon'" killed.out || true)"
at "2030-06-01 12:00:30" > restart.out 2>&1 &
pid=$!
sleep 2
kill -INT "$pid"
wait "$pid"
grep -h "noon" restart.out
at "2030-06-01 12:01:00" --history noon
