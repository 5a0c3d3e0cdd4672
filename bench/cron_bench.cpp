// Cost of cron_next next to one localtime_r + mktime pair, and of make_cron.
// Every timed row names its zone (0 = UTC, 1 = America/New_York) as its
// first argument and sets TZ itself, so compare each cron_next row with the
// pair row of the same zone in the same run.
#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cron.h"

namespace {

const char* const kZones[] = {"UTC", "America/New_York"};

void useZone(benchmark::State& state) {
  setenv("TZ", kZones[state.range(0)], 1);
  tzset();
}

const char* const kNextExpressions[] = {
    "*/15 * * * * *", "0 30 2 * * *",     "0 0 0 L * ?",  "0 0 12 ? * MON#2",
    "0 0 0 29 2 *",   "0 0 0 1 1 * 2030", "0 0 0 LW * ?",
};

const char* const kParseExpressions[] = {
    "0 0 12 * * ?",
    "*/15 * * * * *",
    "0 30 2 * * MON-FRI",
    "0 0 0 ? * MON#2",
    "0 0,30 8-18 ? JAN-MAR,OCT-DEC MON-FRI 2026-2030",
};

// Start instants spread over 2020-2030, not on round seconds.
const std::vector<std::time_t>& starts() {
  static const std::vector<std::time_t> instants = [] {
    constexpr std::time_t kFrom = 1577836800;          // 2020-01-01 UTC
    constexpr std::time_t kSpan = 1893456000 - kFrom;  // to 2030-01-01
    constexpr std::size_t kCount = 4096;
    std::vector<std::time_t> result;
    for (std::size_t i = 0; i < kCount; ++i) {
      result.push_back(
          kFrom + kSpan / std::time_t{kCount} * static_cast<std::time_t>(i) +
          static_cast<std::time_t>(i * 7919 % 86400));
    }
    return result;
  }();
  return instants;
}

void BM_LocaltimeMktimePair(benchmark::State& state) {
  useZone(state);
  state.SetLabel(kZones[state.range(0)]);
  const std::vector<std::time_t>& instants = starts();
  std::size_t i = 0;
  for (auto _ : state) {
    std::tm broken{};
    localtime_r(&instants[i++ % instants.size()], &broken);
    broken.tm_sec += 1;
    broken.tm_isdst = -1;
    benchmark::DoNotOptimize(std::mktime(&broken));
  }
}
BENCHMARK(BM_LocaltimeMktimePair)->DenseRange(0, std::size(kZones) - 1);

void BM_CronNext(benchmark::State& state) {
  useZone(state);
  const char* text = kNextExpressions[state.range(1)];
  state.SetLabel(std::string(kZones[state.range(0)]) + " " + text);
  const cron::cronexpr cex = cron::make_cron(text);
  const std::vector<std::time_t>& instants = starts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cron::cron_next(cex, instants[i++ % instants.size()]));
  }
}
BENCHMARK(BM_CronNext)
    ->ArgsProduct(
        {benchmark::CreateDenseRange(0, std::size(kZones) - 1, 1),
         benchmark::CreateDenseRange(0, std::size(kNextExpressions) - 1, 1)});

// The same zone, named as a job's zone would be (TZ set to it as well, so
// that the pair row of the zone stays the baseline).
void BM_CronNextZone(benchmark::State& state) {
  useZone(state);
  const char* text = kNextExpressions[state.range(1)];
  state.SetLabel(std::string(kZones[state.range(0)]) + " " + text);
  const cron::cronexpr cex = cron::make_cron(text);
  const std::optional<cron::time_zone> zone =
      cron::load_zone(kZones[state.range(0)]);
  if (!zone) {
    state.SkipWithError("zone not found");
    return;
  }
  const std::vector<std::time_t>& instants = starts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cron::cron_next(cex, instants[i++ % instants.size()], *zone));
  }
}
BENCHMARK(BM_CronNextZone)
    ->ArgsProduct(
        {benchmark::CreateDenseRange(0, std::size(kZones) - 1, 1),
         benchmark::CreateDenseRange(0, std::size(kNextExpressions) - 1, 1)});

void BM_MakeCron(benchmark::State& state) {
  const char* text = kParseExpressions[state.range(0)];
  state.SetLabel(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cron::make_cron(text));
  }
}
BENCHMARK(BM_MakeCron)->DenseRange(0, std::size(kParseExpressions) - 1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
