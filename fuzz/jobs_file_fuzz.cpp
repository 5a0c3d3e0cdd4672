// Feeds a whole jobs file through CronJobs::load: every input is written to
// a temporary file and loaded, with the logger silent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "jobs.h"
#include "logger.h"

namespace {

Logger::Options silentOptions() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Off;
  options.fileLevel = LogLevel::Off;
  options.color = false;
  return options;
}

// One directory for the whole run; each input replaces the file in it.
const std::filesystem::path& jobsPath() {
  static const std::filesystem::path path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "jobs-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern) / "jobs.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Logger logger(silentOptions());
  {
    std::ofstream out(jobsPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  CronJobs jobs(jobsPath(), logger);
  try {
    jobs.load(std::time(nullptr));
  } catch (const std::runtime_error&) {
    return 0;  // a file-level rejection, with its message
  }
  // A load that succeeds must leave a consistent store.
  for (const Job& job : jobs.jobs()) {
    if (job.name.empty() || job.script.empty()) std::abort();
    if (job.enabled && job.nextRun <= 0) std::abort();
    if (jobs.findJob(job.name) != &job) std::abort();  // names are unique
  }
  return 0;
}
