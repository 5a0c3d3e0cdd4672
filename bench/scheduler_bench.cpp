// The scheduler's pass: what it costs when nothing is due, at growing job
// counts (it should not grow with them: the pass looks at the earliest next
// run only).
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "jobs.h"
#include "logger.h"
#include "lua_runner.h"
#include "scheduler.h"

namespace {

Logger& quietLogger() {
  static Logger logger([] {
    Logger::Options options;
    options.consoleLevel = LogLevel::Off;
    return options;
  }());
  return logger;
}

void BM_PassWithNothingDue(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::time_t now = std::time(nullptr);
  const cron::cronexpr yearly = cron::make_cron("0 0 0 1 1 *");
  std::vector<Job> jobs(count);
  for (std::size_t i = 0; i < count; ++i) {
    jobs[i].name = "job-" + std::to_string(i);
    jobs[i].cronText = "0 0 0 1 1 *";
    jobs[i].expression = yearly;
    jobs[i].script = "unused.lua";
    // Spread over the coming hours, none due now.
    jobs[i].nextRun = now + 3600 + static_cast<std::time_t>(i % 7200);
  }
  CronJobs store("unused.json", quietLogger(), std::move(jobs));
  LuaRunner runner(quietLogger());
  Scheduler scheduler(store, runner, quietLogger());
  for (auto _ : state) {
    const ExecutionReport report = scheduler.runDue(now);
    if (report.executed != 0) state.SkipWithError("a job ran");
    benchmark::DoNotOptimize(report);
  }
  state.counters["seconds_per_job"] =
      benchmark::Counter(static_cast<double>(count),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassWithNothingDue)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
