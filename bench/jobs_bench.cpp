// Loading large jobs files (streamed, and as a tree for comparison), the job
// table, and one pass over many due jobs.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "console.h"
#include "jobs.h"
#include "listing.h"
#include "logger.h"
#include "lua_runner.h"
#include "scheduler.h"
#include "text.h"
#include "time_util.h"

namespace {

namespace fs = std::filesystem;

using benchutil::ScratchDir;

const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

Logger& quietLogger() {
  static Logger logger([] {
    Logger::Options options;
    options.consoleLevel = LogLevel::Off;
    return options;
  }());
  return logger;
}

// Peak resident set of the process so far, in MiB (ru_maxrss is in KiB). It
// only grows, so it speaks for the first large benchmark alone; the
// memory of one load is measured by scripts/measure_load.sh.
double peakMemoryMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file of `count` distinct entries with a mix of everyday schedules.
fs::path writeJobsFile(std::size_t count) {
  static const char* const kSchedules[] = {
      "*/15 * * * * *",     "0 */5 * * * *",         "0 30 2 * * *",
      "0 0 12 * * MON-FRI", "0 0 0 1 * * 2031-2040", "5,35 10-20 * * * *",
  };
  const fs::path path =
      scratch().path() / ("jobs-" + std::to_string(count) + ".json");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "{\n  \"jobs\": [\n";
  for (std::size_t i = 0; i < count; ++i) {
    out << "    {\"name\": \"job-" << i << "\", \"cron\": \""
        << kSchedules[i % std::size(kSchedules)]
        << "\", \"script\": \"scripts/job-" << i << ".lua\""
        << (i % 10 == 9 ? ", \"enabled\": false" : "") << "}"
        << (i + 1 < count ? ",\n" : "\n");
  }
  out << "  ]\n}\n";
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

void BM_LoadJobsFile(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path path = writeJobsFile(count);
  for (auto _ : state) {
    CronJobs store(path, quietLogger());
    store.load(std::time(nullptr));
    if (store.size() != count) state.SkipWithError("jobs were skipped");
    benchmark::DoNotOptimize(store.jobs().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_LoadJobsFile)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The load as it was before it streamed, for a ratio within one run: the
// whole document as a tree, then a job from each entry, names in a set.
void BM_LoadJobsFileAsTree(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path path = writeJobsFile(count);
  const auto now = std::time(nullptr);
  for (auto _ : state) {
    nlohmann::json document;
    std::ifstream(path) >> document;
    std::vector<Job> jobs;
    jobs.reserve(document["jobs"].size());
    std::unordered_set<std::string> names;
    for (const nlohmann::json& entry : document["jobs"]) {
      Job job = Job::fromJson(entry);
      if (!names.insert(job.name).second) continue;
      if (job.enabled) job.scheduleFrom(now);
      jobs.push_back(std::move(job));
    }
    if (jobs.size() != count) state.SkipWithError("jobs were skipped");
    benchmark::DoNotOptimize(jobs.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadJobsFileAsTree)->Arg(100000)->Unit(benchmark::kMillisecond);

// A job table from rows built whole beforehand, printed to nowhere.
void BM_PrintJobTable(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  CronJobs store(writeJobsFile(count), quietLogger());
  store.load(std::time(nullptr));
  std::ofstream nowhere("/dev/null");
  std::streambuf* const console = std::cout.rdbuf(nowhere.rdbuf());
  for (auto _ : state) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(store.size());
    for (const Job& job : store.jobs()) {
      const bool scheduled = job.enabled && job.nextRun > 0;
      rows.push_back({job.name, job.cronText, pathText(job.script),
                      scheduled ? timeutil::formatDateTime(job.nextRun) : "-",
                      job.enabled ? "enabled" : "disabled"});
    }
    console::printTable({"Name", "Cron", "Script", "Next run", "Status"}, rows);
  }
  std::cout.rdbuf(console);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrintJobTable)->Arg(100000)->Unit(benchmark::kMillisecond);

// The job table of --list and --validate, rows made on demand, printed to
// nowhere: the other half of what --validate costs.
void BM_PrintJobTableOnDemand(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  CronJobs store(writeJobsFile(count), quietLogger());
  store.load(std::time(nullptr));
  std::ofstream nowhere("/dev/null");
  std::streambuf* const console = std::cout.rdbuf(nowhere.rdbuf());
  for (auto _ : state) printJobTable(store);
  std::cout.rdbuf(console);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrintJobTableOnDemand)->Arg(100000)->Unit(benchmark::kMillisecond);

// The JSON library's share of a load: reading the document alone.
void BM_ParseJobsDocument(benchmark::State& state) {
  const fs::path path = writeJobsFile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path);
    nlohmann::json document;
    in >> document;
    benchmark::DoNotOptimize(document.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_ParseJobsDocument)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every job is due every second, so each pass one second after the last
// runs all of them again without any resetting between iterations.
void BM_PassOverDueEmptyJobs(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path script = scratch().path() / "empty.lua";
  std::ofstream(script, std::ios::binary | std::ios::trunc).flush();

  std::time_t now = std::time(nullptr);
  std::vector<Job> jobs(count);
  for (std::size_t i = 0; i < count; ++i) {
    jobs[i].name = "job-" + std::to_string(i);
    jobs[i].cronText = "* * * * * *";
    jobs[i].expression = cron::make_cron(jobs[i].cronText);
    jobs[i].script = script;
    jobs[i].nextRun = now;
  }
  CronJobs store(scratch().path() / "unused.json", quietLogger(),
                 std::move(jobs));
  LuaRunner runner(quietLogger());
  Scheduler scheduler(store, runner, quietLogger());
  for (auto _ : state) {
    const ExecutionReport report = scheduler.runDue(now);
    if (report.succeeded != count) state.SkipWithError("a job did not run");
    ++now;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PassOverDueEmptyJobs)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
