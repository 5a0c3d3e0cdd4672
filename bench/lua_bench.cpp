// One run of an empty job script through the embedded runner, against what a
// scheduler that starts an interpreter process per job pays for the same.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "bench_util.h"
#include "cron.h"
#include "event_loop.h"
#include "jobs.h"
#include "logger.h"
#include "lua_allocator.h"
#include "lua_runner.h"
#include "scheduler.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using benchutil::ScratchDir;

Logger::Options quietOptions() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Off;
  return options;
}

void BM_RunFileEmptyScript(benchmark::State& state) {
  ScratchDir dir;
  const fs::path script = dir.path() / "empty.lua";
  std::ofstream(script).close();
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  benchutil::timeRuns(state, [&] { return runner.runFile(script, "bench"); });
}
BENCHMARK(BM_RunFileEmptyScript)->UseRealTime();

// The runner's part of a scheduled run: runs of one job started inside a
// pass, where the script file is looked at once, and told through `done`
// (the cached chunk, the coroutine, the bindings, the resume, the record
// of the run). No scheduler, no log line: BM_ScheduledEmptyRun has those.
void BM_StartFileEmptyScriptInAPass(benchmark::State& state) {
  ScratchDir dir;
  const fs::path script = dir.path() / "empty.lua";
  std::ofstream(script).close();
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  bool failed = false;
  const LuaRunner::Done done = [&failed](const ScriptResult& result) {
    failed = failed || !result.success;
  };
  runner.beginPass();
  for (auto _ : state) runner.startFile(script, "bench", {}, done);
  runner.endPass();
  if (failed) state.SkipWithError("a run failed");
}
BENCHMARK(BM_StartFileEmptyScriptInAPass)->UseRealTime();

// The whole road of a scheduled run: a pass of the scheduler at second t
// finds 1,000 jobs due ("* * * * * *"), checks each for overlap, logs its
// start (at debug), starts it through the runner (the cached chunk, the
// coroutine, the bindings, the resume to its end), and on its end logs the
// outcome line (at info), sets the job's last run, and schedules its next
// due second; then the pass's loop turn ends. No ledger and no other
// observer. The time per iteration is one pass; `ns_per_run` is what one
// run of it costs.
// First argument: 1 when every job runs the same script (its file is
// looked at once per pass), 0 when each has a script of its own (a stat
// per run). Second: 0 with the console off, so that no sink takes a line
// and none is made; 1 with a log file at its default level (debug), so
// that both lines are made and written, gathered as the scheduler's loop
// gathers them (written each time 64 KiB have gathered).
void BM_ScheduledEmptyRun(benchmark::State& state) {
  constexpr std::size_t kJobs = 1000;
  const bool shared = state.range(0) != 0;
  ScratchDir dir;
  Logger::Options options = quietOptions();
  if (state.range(1) != 0) options.file = dir.path() / "tickwork.log";
  Logger logger(options);
  const std::time_t start = std::time(nullptr);
  const cron::cronexpr everySecond = cron::make_cron("* * * * * *");
  std::vector<Job> jobs(kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) {
    const fs::path script =
        dir.path() /
        (shared ? "empty.lua" : "empty-" + std::to_string(i) + ".lua");
    if (i == 0 || !shared) std::ofstream(script).close();
    jobs[i].name = "job-" + std::to_string(i);
    jobs[i].cronText = "* * * * * *";
    jobs[i].expression = everySecond;
    jobs[i].script = script;
    jobs[i].nextRun = start;
  }
  CronJobs store(dir.path() / "jobs.json", logger, std::move(jobs));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  std::time_t now = start;
  const LogBatch lines(logger);
  for (auto _ : state) {
    const ExecutionReport report = scheduler.runDue(now++);
    if (report.succeeded != kJobs) {
      state.SkipWithError("a run failed or did not start");
      break;
    }
  }
  state.counters["ns_per_run"] =
      benchmark::Counter(static_cast<double>(kJobs) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScheduledEmptyRun)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseRealTime();

// The floor an empty run is held against: in a state of its own with the
// standard libraries, lua_newthread, the compiled empty chunk pushed from
// the registry (as a cached chunk is), lua_resume to its end, and the
// coroutine dropped for the collector. No bindings, no record of the run,
// no clock, no log line.
void BM_BareCoroutineResume(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_loadbufferx(L, "", 0, "=empty", "t");         // [chunk]
  const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);  // []
  for (auto _ : state) {
    lua_State* co = lua_newthread(L);           // [co]
    lua_rawgeti(co, LUA_REGISTRYINDEX, chunk);  // [co] co: [chunk]
    int results = 0;
    if (lua_resume(co, L, 0, &results) != LUA_OK) {
      state.SkipWithError("the coroutine failed");
      break;
    }
    lua_pop(L, 1);  // []
  }
  lua_close(L);
}
BENCHMARK(BM_BareCoroutineResume)->UseRealTime();

// Two variants of the floor, for comparison only; the floor is the one
// above, a new coroutine per run as coroutine.create gives a script (Lua
// itself cannot resume a coroutine that has returned). First argument:
// 1 reuses one coroutine for every run (only the C API can), as the
// runner reuses those of runs that ended well. Second: 1 makes the state
// with the runner's allocator instead of the C library's.
void BM_BareCoroutineVariant(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  LuaAllocator allocator;
  lua_State* L = state.range(1) != 0 ? allocator.newState() : luaL_newstate();
  luaL_openlibs(L);
  luaL_loadbufferx(L, "", 0, "=empty", "t");         // [chunk]
  const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);  // []
  lua_State* kept = lua_newthread(L);                // [kept]
  for (auto _ : state) {
    lua_State* co = reuse ? kept : lua_newthread(L);  // [kept(, co)]
    lua_rawgeti(co, LUA_REGISTRYINDEX, chunk);        // co: [chunk]
    int results = 0;
    if (lua_resume(co, L, 0, &results) != LUA_OK) {
      state.SkipWithError("the coroutine failed");
      break;
    }
    if (!reuse) lua_pop(L, 1);  // [kept]
  }
  lua_close(L);
}
BENCHMARK(BM_BareCoroutineVariant)
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

// The same run with the script compiled every time, as before the chunk
// cache: runString loads its text anew.
void BM_RunStringEmptyScript(benchmark::State& state) {
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  benchutil::timeRuns(
      state, [&] { return runner.runString("", "@empty.lua", "bench"); });
}
BENCHMARK(BM_RunStringEmptyScript)->UseRealTime();

// A script of some size (150 lines), from its file (compiled once, then
// cached) and as text compiled every run, as every run did before the cache.
std::string largerScript() {
  std::string text;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    text += "local v" + n + " = {name = 'x" + n + "', n = " + n + "} if v" + n +
            ".n < 0 then print(v" + n + ".name) end\n";
  }
  return text;
}

void BM_RunFileLargerScript(benchmark::State& state) {
  ScratchDir dir;
  const fs::path script = dir.path() / "larger.lua";
  std::ofstream(script) << largerScript();
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  benchutil::timeRuns(state, [&] { return runner.runFile(script, "bench"); });
}
BENCHMARK(BM_RunFileLargerScript)->UseRealTime();

void BM_RunStringLargerScript(benchmark::State& state) {
  const std::string text = largerScript();
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  benchutil::timeRuns(
      state, [&] { return runner.runString(text, "@larger.lua", "bench"); });
}
BENCHMARK(BM_RunStringLargerScript)->UseRealTime();

// A loop of plain Lua, to show what the count hook that enforces time
// limits and stops costs: compare with `lua5.4 -e` on the same loop.
void BM_RunPlainLuaLoop(benchmark::State& state) {
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  for (auto _ : state) {
    const ScriptResult result =
        runner.runString("local s = 0 for i = 1, 10000000 do s = s + i % 7 end",
                         "=loop", "bench");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunPlainLuaLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

// A time limit of 2 s on a loop that never waits: when the run ends, as a
// counter (the time per iteration says the same).
void BM_TimeLimitEndsABusyLoop(benchmark::State& state) {
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  double latest = 0.0;
  for (auto _ : state) {
    const ScriptResult result = runner.runString(
        "while true do end", "=spin", "bench", {.timeoutSeconds = 2.0});
    if (result.outcome != RunOutcome::TimedOut) {
      state.SkipWithError("the run was not timed out");
      break;
    }
    latest = std::max(latest, result.duration);
  }
  state.counters["latest_end_s"] = latest;
}
BENCHMARK(BM_TimeLimitEndsABusyLoop)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A command that ignores SIGTERM, in a run with a time limit of 0.5 s: the
// run ends at 0.5 s, the command's group gets SIGKILL 5 s after SIGTERM.
void BM_CommandIgnoringSigtermIsKilled(benchmark::State& state) {
  Logger logger(quietOptions());
  LuaRunner runner(logger);
  double runEnded = 0.0;
  for (auto _ : state) {
    const ScriptResult result =
        runner.runString("os.execute([[trap '' TERM; sleep 60]])", "=stubborn",
                         "bench", {.timeoutSeconds = 0.5});
    runEnded = result.duration;
    runner.loop().runUntil([&] { return !runner.endingCommands(); });
  }
  state.counters["run_ended_s"] = runEnded;
}
BENCHMARK(BM_CommandIgnoringSigtermIsKilled)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// `lua5.4 -e ''` started with posix_spawnp and reaped with waitpid.
void BM_SpawnLuaInterpreter(benchmark::State& state) {
  char program[] = "lua5.4";
  char option[] = "-e";
  char code[] = "";
  char* argv[] = {program, option, code, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start lua5.4");
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("lua5.4 -e '' failed");
      break;
    }
  }
}
BENCHMARK(BM_SpawnLuaInterpreter)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
