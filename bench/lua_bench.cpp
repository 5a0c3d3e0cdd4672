// One run of an empty job script through the embedded runner, against what a
// scheduler that starts an interpreter process per job pays for the same.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "logger.h"
#include "lua_runner.h"

#include <spawn.h>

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
  for (auto _ : state) {
    const ScriptResult result = runner.runFile(script, "bench");
    if (!result.success) {
      state.SkipWithError(result.errorMessage.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunFileEmptyScript)->UseRealTime();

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
