// What --http costs: the snapshot the loop builds when a request asks for
// one (the only part on the loop's thread), and the rendering of /metrics
// from it on the HTTP thread.
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "event_loop.h"
#include "jobs.h"
#include "logger.h"
#include "lua_runner.h"
#include "metrics.h"
#include "run_events.h"
#include "scheduler.h"
#include "status_board.h"

namespace {

Logger::Options silent() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Off;
  return options;
}

// `count` jobs that have each run once, as in a long-running scheduler.
struct Fixture {
  explicit Fixture(std::size_t count)
      : jobs("jobs.json", logger, makeJobs(count)),
        runner(logger, loop),
        scheduler(jobs, runner, logger),
        board(loop, scheduler, jobs, nullptr) {
    const timeutil::TimePoint now(std::chrono::seconds(1900000000));
    for (const Job& job : jobs.jobs()) {
      board.runStarted({job.name, 1900000000, now});
      board.runFinished({job.name, 1900000000, RunOutcome::Ok, "", 0.01});
    }
  }

  static std::vector<Job> makeJobs(std::size_t count) {
    std::vector<Job> jobs(count);
    const Shared<std::string> cron("*/15 * * * * *");
    const Shared<std::filesystem::path> script("scripts/job.lua");
    for (std::size_t i = 0; i < count; ++i) {
      jobs[i].name = "job-" + std::to_string(i);
      jobs[i].cronText = cron;
      jobs[i].script = script;
      jobs[i].nextRun = 1900000015;
    }
    return jobs;
  }

  Logger logger{silent()};
  EventLoop loop;
  CronJobs jobs;
  LuaRunner runner;
  Scheduler scheduler;
  StatusBoard board;
};

// The loop's share of a scrape.
void BM_PublishSnapshot(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    fixture.board.publish();
    // What the next request would do: take it, and free the one before.
    benchmark::DoNotOptimize(fixture.board.snapshot(std::chrono::hours(1), {}));
  }
}
BENCHMARK(BM_PublishSnapshot)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// What the board adds to every run on the loop's thread: a pass of
// `count` jobs, each started and finished.
void BM_ObservePass(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  const timeutil::TimePoint now(std::chrono::seconds(1900000001));
  const std::vector<Job>& jobs = fixture.jobs.jobs();
  for (auto _ : state) {
    // With each job's place, as the scheduler tells it.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      fixture.board.runStarted({jobs[i].name, 1900000001, now, 1, false, i});
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      fixture.board.runFinished(
          {jobs[i].name, 1900000001, RunOutcome::Ok, "", 0.001, 1, i});
    }
  }
}
BENCHMARK(BM_ObservePass)->Arg(20000)->Unit(benchmark::kMillisecond);

// The HTTP thread's share: the whole exposition.
void BM_RenderMetrics(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  fixture.board.publish();
  const auto snapshot = fixture.board.snapshot(std::chrono::hours(1), {});
  const metrics::ProcessStats process = metrics::readProcessStats();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics::render(*snapshot, process, "1.0.0");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RenderMetrics)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
