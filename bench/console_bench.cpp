// Cost of console::printTable for the job table of --list, against copying
// the same cells into one string: the least the table can cost.
#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "console.h"

namespace {

// Swallows whatever std::cout is given while it is installed.
class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    return count;
  }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class DiscardStdout {
 public:
  DiscardStdout() : previous_(std::cout.rdbuf(&buffer_)) {}
  ~DiscardStdout() { std::cout.rdbuf(previous_); }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  NullBuffer buffer_;
  std::streambuf* previous_;
};

// Rows shaped like the job table: name, cron, script, next run, status.
std::vector<std::vector<std::string>> jobRows(std::size_t count) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows.push_back({"job-" + std::to_string(i), "0 */5 * * * *",
                    "scripts/job-" + std::to_string(i % 97) + ".lua",
                    "2026-12-22 09:15:00",
                    i % 7 == 0 ? "disabled" : "enabled"});
  }
  return rows;
}

const std::vector<std::string> kHeaders = {"Name", "Cron", "Script", "Next run",
                                           "Status"};

void BM_PrintTable(benchmark::State& state) {
  const auto rows = jobRows(static_cast<std::size_t>(state.range(0)));
  DiscardStdout discard;
  for (auto _ : state) {
    console::printTable(kHeaders, rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrintTable)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_BaselineConcatenateCells(benchmark::State& state) {
  const auto rows = jobRows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    for (const auto& row : rows) {
      for (const std::string& cell : row) out += cell;
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineConcatenateCells)
    ->Arg(100)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
