#!/usr/bin/env bash
# Runs Lua 5.4's own test suite as tickwork jobs, one job per test file, the
# way the suite's all.lua runs its files, from the suite's own folder (it is
# never copied). Modes: lua (the plain interpreter, for reference), run
# (--run), timeout (--run with a "timeout"), scheduler (the scheduler runs
# the job at its second, then is stopped). FILES limits the files
# ("db coroutine"); the default is the 29 that all.lua runs.
#   scripts/lua_suite.sh SUITE_DIR [MODE...]     (default: every mode)
# TICKWORK names the binary (default: build/tickwork). Prints one line per
# file and mode, and the first lines of each failure; exits 1 if any failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
suite=$(cd "${1:?usage: lua_suite.sh SUITE_DIR [MODE...]}" && pwd)
shift
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(lua run timeout scheduler)
tickwork=$(realpath "${TICKWORK:-$root/build/tickwork}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# all.lua's order; big.lua is run through a coroutine, as all.lua does.
files=(${FILES:-main gc db calls strings literals tpack attrib gengc locals constructs
       code big cstack nextvar pm utf8 api events vararg closure coroutine
       goto errors math sort bitwise verybig files})

# The wrapper: all.lua's set-up, then the file, then the checks all.lua
# makes of what some files return. It runs once per process.
write_wrapper() {  # write_wrapper NAME PATH
  cat >"$2" <<LUA
if rawget(_G, "__suite_done") then return end
__suite_done = true
_soft = rawget(_G, "_soft") or false
_port = rawget(_G, "_port") or false
_nomsg = rawget(_G, "_nomsg") or false
T = nil
arg = {[-1] = "lua5.4", [0] = "all.lua"}
ARG = arg
function Message(m) if not _nomsg then print(m) end end
assert(os.setlocale"C")
debug = nil
local name = "$1.lua"
local result
if name == "big.lua" then
  local f = coroutine.wrap(assert(loadfile(name)))
  assert(f() == "b")
  assert(f() == "a")
else
  result = assert(loadfile(name))()
end
local expected = {["attrib.lua"] = 27, ["locals.lua"] = 5,
                  ["events.lua"] = 12, ["verybig.lua"] = 10}
if expected[name] then
  assert(result == expected[name], name .. " returned " .. tostring(result))
end
if name == "calls.lua" then assert(result == deep and deep) end
local done = assert(io.open("$work/$1.passed", "w"))
done:write("ok\n")
done:close()
LUA
}

write_jobs() {  # write_jobs NAME TIMEOUT_MEMBER
  printf '{"jobs": [{"name": "%s", "cron": "* * * * * *", "script": "%s"%s}]}\n' \
    "$1" "$work/$1.lua" "$2" >"$work/$1.json"
}

common=(--no-ledger --no-watch --no-color --log-file "$work/tickwork.log")

# Standard input is a pipe, as at a shell prompt: files.lua checks that it
# cannot seek there.
run_one() {  # run_one MODE NAME -> 0 when the file passed
  local mode=$1 name=$2 out="$work/$1-$2.out"
  rm -f "$work/$name.passed"
  write_wrapper "$name" "$work/$name.lua"
  case $mode in
    lua)
      (cd "$suite" && lua5.4 "$work/$name.lua") >"$out" 2>&1 ;;
    run)
      write_jobs "$name" ""
      (cd "$suite" && "$tickwork" -c "$work/$name.json" "${common[@]}" \
        --run "$name") >"$out" 2>&1 ;;
    timeout)
      write_jobs "$name" ', "timeout": 3600'
      (cd "$suite" && "$tickwork" -c "$work/$name.json" "${common[@]}" \
        --run "$name") >"$out" 2>&1 ;;
    scheduler)
      write_jobs "$name" ""
      (cd "$suite" && exec "$tickwork" -c "$work/$name.json" "${common[@]}") \
        >"$out" 2>&1 &
      local pid=$!
      # The run ends with the file passed, or with the job's failure line.
      until [ -e "$work/$name.passed" ] || grep -q "Job '$name' failed" "$out" ||
            ! kill -0 "$pid" 2>/dev/null; do
        sleep 0.2
      done
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" ;;
  esac
  [ -e "$work/$name.passed" ]
}

failed=0
for mode in "${modes[@]}"; do
  passed=0
  for name in "${files[@]}"; do
    if : | run_one "$mode" "$name"; then
      passed=$((passed + 1))
      echo "$mode $name.lua: ok"
    else
      failed=1
      echo "$mode $name.lua: FAILED"
      grep -v '^\s*$' "$work/$mode-$name.out" | grep -m 3 -iE 'fail|error|assert' |
        sed 's/^/    /'
    fi
  done
  echo "$mode: $passed of ${#files[@]} files pass"
done
exit $failed
