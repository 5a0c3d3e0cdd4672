// What counting folded runs costs after a day's suspend: every job every
// second (or every few seconds), a day behind, all counted in one second.
// Jobs with one shared expression share the count; distinct expressions
// spend the second's budget and then count up to the lower cap.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clock_watch.h"
#include "cron.h"

namespace {

constexpr std::time_t kNow = 1'798'000'000;
constexpr std::time_t kDay = 86400;

void BM_FoldCountADayBehind(benchmark::State& state) {
  const auto jobs = static_cast<std::size_t>(state.range(0));
  const bool shared = state.range(1) != 0;
  const cron::time_zone utc = *cron::load_zone("UTC");
  std::vector<cron::cronexpr> expressions;
  for (std::size_t i = 0; i < (shared ? 1 : jobs); ++i) {
    // Distinct texts: every second, within a different minute range.
    expressions.push_back(cron::make_cron(
        shared ? "* * * * * *"
               : "* 0-" + std::to_string(i % 59 + 1) + " * * * *"));
  }
  std::time_t second = kNow;
  for (auto _ : state) {
    FoldCounter counter;
    ++second;  // a fresh second: nothing remembered from the last round
    std::size_t total = 0;
    for (std::size_t i = 0; i < jobs; ++i) {
      total += counter
                   .count(expressions[shared ? 0 : i], "UTC", utc,
                          second - kDay, second)
                   .runs;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FoldCountADayBehind)
    ->ArgsProduct({{1, 1000, 20000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
