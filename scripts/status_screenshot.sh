#!/usr/bin/env bash
# Takes a screenshot of the status page of a scheduler running the example
# jobs, one that fails and one that takes its time, with headless Chromium.
#   scripts/status_screenshot.sh OUT.png [BUILD_DIR] [WIDTHxHEIGHT]
set -euo pipefail
out=$(realpath -m "${1:?usage: $0 OUT.png [BUILD_DIR] [WIDTHxHEIGHT]}")
build=$(realpath "${2:-build}")
size=${3:-1100x640}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/examples"
cp -r "$root/examples/scripts" "$work/examples/"
echo "error('disk full on /backup')" >"$work/fail.lua"
echo "os.execute('sleep 4')" >"$work/slow.lua"
python3 - "$root/jobs.example.json" "$work/jobs.json" <<'PY'
import json, sys
jobs = json.load(open(sys.argv[1]))
jobs["jobs"] += [
    {"name": "backup", "cron": "*/3 * * * * *", "script": "fail.lua"},
    {"name": "report-export", "cron": "*/5 * * * * *", "script": "slow.lua",
     "timezone": "Europe/Berlin"},
]
json.dump(jobs, open(sys.argv[2], "w"), indent=2)
PY
cd "$work"
"$build/tickwork" --no-color --http 127.0.0.1:0 >console.txt 2>&1 &
pid=$!
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' console.txt | head -1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the scheduler did not start serving" >&2; exit 1; }
sleep 7  # a few runs of every job, one of them still going
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
"${TICKWORK_CHROMIUM:-chromium}" "${sandbox[@]}" --headless --disable-gpu \
  --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --disable-dev-shm-usage \
  --user-data-dir="$work/profile" \
  --hide-scrollbars --window-size="${size/x/,}" --virtual-time-budget=3000 \
  --screenshot="$out" "$url" 2>/dev/null
echo "$out"
