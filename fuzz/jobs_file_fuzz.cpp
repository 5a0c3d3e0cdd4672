// Feeds a whole jobs file through CronJobs::load: every input is written to
// a temporary file and loaded, with the logger silent. The streaming load
// must agree with a document tree read of the same bytes: the same file
// errors with the same messages, and the same jobs from the same entries.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs.h"
#include "logger.h"

namespace {

using nlohmann::json;

Logger::Options silentOptions() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Off;
  options.fileLevel = LogLevel::Off;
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

// What a load from a document tree gives: the file-level error, or the
// jobs of the valid entries with unique names, in order.
struct TreeLoad {
  std::optional<std::string> error;
  std::vector<Job> jobs;
};

TreeLoad loadAsTree(std::string_view text, const std::string& path) {
  TreeLoad result;
  std::istringstream in{std::string(text)};
  json document;
  try {
    in >> document;  // not strict: text after the first value is ignored
  } catch (const json::exception& e) {
    result.error = "Invalid JSON in " + path + ": " + e.what();
    return result;
  }
  const auto entries =
      document.is_object() ? document.find("jobs") : document.end();
  if (entries == document.end() || !entries->is_array()) {
    result.error = "Jobs file must contain a 'jobs' array: " + path;
    return result;
  }
  for (const json& entry : *entries) {
    try {
      Job job = Job::fromJson(entry);
      bool duplicate = false;
      for (const Job& other : result.jobs) duplicate |= other.name == job.name;
      if (!duplicate) result.jobs.push_back(std::move(job));
    } catch (const std::invalid_argument&) {
    }
  }
  return result;
}

bool sameEntry(const Job& a, const Job& b) {
  return a.name == b.name && a.cronText == b.cronText &&
         a.script->native() == b.script->native() && a.timeout == b.timeout &&
         a.timezone == b.timezone && a.catchUp == b.catchUp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Logger logger(silentOptions());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(jobsPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  const TreeLoad tree = loadAsTree(text, jobsPath().string());

  CronJobs jobs(jobsPath(), logger);
  try {
    jobs.load(std::time(nullptr));
  } catch (const std::runtime_error& e) {
    // A file-level rejection, with the message a tree read gives.
    if (!tree.error || *tree.error != e.what()) std::abort();
    return 0;
  }
  if (tree.error) std::abort();
  // A load that succeeds must leave a consistent store...
  for (const Job& job : jobs.jobs()) {
    if (job.name.empty() || job.script->empty()) std::abort();
    if (job.enabled && job.nextRun <= 0) std::abort();
    if (jobs.findJob(job.name) != &job) std::abort();  // names are unique
  }
  // ...holding the jobs of the tree's entries, in order.
  if (jobs.size() != tree.jobs.size()) std::abort();
  for (std::size_t i = 0; i < tree.jobs.size(); ++i) {
    if (!sameEntry(jobs.jobs()[i], tree.jobs[i])) std::abort();
  }
  return 0;
}
