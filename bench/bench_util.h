// Shared pieces of the benchmark programs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "lua_runner.h"

namespace benchutil {

/// A fresh directory under the system's temporary directory, removed after.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tickwork-bench-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch directory");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Times `run`, a call that returns a ScriptResult, once per iteration; a
/// failed run ends the benchmark with its message.
template <typename Run>
void timeRuns(benchmark::State& state, Run run) {
  for (auto _ : state) {
    const ScriptResult result = run();
    if (!result.success) {
      state.SkipWithError(result.errorMessage.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace benchutil
