// Cost of one Info line to the log file, written at once or gathered, against
// the least a line written at once can cost: the same time stamp formatted
// and the line handed to write(2).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "logger.h"
#include "time_util.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMessage = "Job 'backup' finished in 12.3 ms";
// The logger's default limit; the baseline empties its file at the same size
// so that neither run fills the disk.
constexpr std::uint64_t kMaxFileSize = 5242880;

using benchutil::ScratchDir;

// A logger that writes only to a file in `dir`, rotated at 5 MiB.
Logger::Options fileOnly(const ScratchDir& dir) {
  Logger::Options options;
  options.file = dir.path() / "bench.log";
  options.consoleLevel = LogLevel::Off;
  options.maxFileSize = kMaxFileSize;
  options.maxBackups = 1;
  return options;
}

void BM_LoggerInfoToFile(benchmark::State& state) {
  ScratchDir dir;
  Logger logger(fileOnly(dir));
  for (auto _ : state) {
    logger.info(kMessage);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerInfoToFile);

// The same lines gathered, as the scheduler's loop gathers them: one write
// per 64 KiB.
void BM_LoggerInfoToFileGathered(benchmark::State& state) {
  ScratchDir dir;
  Logger logger(fileOnly(dir));
  const LogBatch batch(logger);
  for (auto _ : state) {
    logger.info(kMessage);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerInfoToFileGathered);

void BM_BaselineWritePerLine(benchmark::State& state) {
  ScratchDir dir;
  const fs::path file = dir.path() / "baseline.log";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the baseline file");
    return;
  }
  std::uint64_t size = 0;
  for (auto _ : state) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    std::string line = timeutil::formatDateTime(now, true);
    line.append(" [INFO ] ").append(kMessage).push_back('\n');
    if (size + line.size() > kMaxFileSize) {
      if (ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate failed");
      size = 0;
    }
    const ssize_t written = write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(written);
    size += line.size();
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineWritePerLine);

}  // namespace

BENCHMARK_MAIN();
