#include "jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "logger.h"
#include "time_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes all of `data` to `fd`, resuming after interrupted and short writes.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes a rename inside `dir` durable. Some file systems cannot sync a
// directory and say so with EINVAL; there is nothing more to do on them.
bool syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = syncFd(fd) || errno == EINVAL;
  ::close(fd);
  return synced;
}

// The first job named `name`, byte for byte; Jobs is const or not.
template <typename Jobs>
auto findByName(Jobs& jobs, std::string_view name) -> decltype(&jobs[0]) {
  const auto found = std::find_if(jobs.begin(), jobs.end(),
                                  [&](const Job& j) { return j.name == name; });
  return found == jobs.end() ? nullptr : &*found;
}

}  // namespace

Job Job::fromJson(const json& entry) {
  if (!entry.is_object()) {
    throw std::invalid_argument("Job entry must be a JSON object");
  }
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) {
    throw std::invalid_argument("Job is missing a 'name' string");
  }
  Job job;
  job.name = name->get<std::string>();
  if (job.name.empty()) {
    throw std::invalid_argument("Job 'name' must not be empty");
  }
  const auto cronText = entry.find("cron");
  if (cronText == entry.end() || !cronText->is_string()) {
    throw std::invalid_argument("Job '" + job.name +
                                "' is missing a 'cron' string");
  }
  const auto script = entry.find("script");
  if (script == entry.end() || !script->is_string()) {
    throw std::invalid_argument("Job '" + job.name +
                                "' is missing a 'script' string");
  }
  job.cronText = cronText->get<std::string>();
  job.script = fs::path(script->get<std::string>());
  if (job.script.empty()) {
    throw std::invalid_argument("Job '" + job.name +
                                "' has an empty 'script' path");
  }
  // get<bool> throws the library's type error for anything but a boolean.
  if (const auto enabled = entry.find("enabled"); enabled != entry.end()) {
    job.enabled = enabled->get<bool>();
  }
  try {
    job.expression = cron::make_cron(job.cronText);
  } catch (const std::exception& e) {
    throw std::invalid_argument("Job '" + job.name +
                                "' has an invalid cron expression '" +
                                job.cronText + "': " + e.what());
  }
  return job;
}

json Job::toJson() const {
  return json{{"name", name},
              {"cron", cronText},
              {"script", script.string()},
              {"enabled", enabled}};
}

std::time_t Job::scheduleFrom(std::time_t from) {
  nextRun = cron::cron_next(expression, from);
  return nextRun;
}

bool Job::isDue(std::time_t now) const {
  return enabled && nextRun > 0 && now >= nextRun;
}

CronJobs::CronJobs(fs::path path, Logger& logger)
    : path_(std::move(path)), logger_(logger) {}

CronJobs::CronJobs(fs::path path, Logger& logger, std::vector<Job> jobs)
    : path_(std::move(path)), logger_(logger), jobs_(std::move(jobs)) {}

void CronJobs::load() {
  const std::string pathText = path_.string();
  const fs::file_status status = fs::status(path_);
  if (!fs::exists(status)) {
    throw std::runtime_error("Jobs file not found: " + pathText);
  }
  // A stream opens a directory without complaint, and opening a FIFO that
  // has no writer blocks for good; only a regular file is read.
  std::ifstream in;
  if (fs::is_regular_file(status)) in.open(path_);
  if (!in.is_open()) {
    throw std::runtime_error("Cannot open jobs file: " + pathText);
  }

  json document;
  try {
    in >> document;
  } catch (const json::exception& e) {
    throw std::runtime_error("Invalid JSON in " + pathText + ": " + e.what());
  } catch (const std::ios_base::failure&) {
    // The file buffer throws this when the read itself fails (EIO); the
    // library reads from the buffer directly, so the stream cannot catch it.
    throw std::runtime_error("Failed to read jobs file: " + pathText);
  }
  const auto entries =
      document.is_object() ? document.find("jobs") : document.end();
  if (entries == document.end() || !entries->is_array()) {
    throw std::runtime_error("Jobs file must contain a 'jobs' array: " +
                             pathText);
  }

  const auto now = static_cast<std::time_t>(timeutil::currentSeconds());
  std::vector<Job> loaded;
  loaded.reserve(entries->size());
  // Views of the names in `loaded`; they stay valid because the vector
  // never grows past its reserved size.
  std::unordered_set<std::string_view> names;
  names.reserve(entries->size());
  for (const json& entry : *entries) {
    try {
      Job job = Job::fromJson(entry);
      if (names.contains(job.name)) {
        logger_.warn("Skipping duplicate job '" + job.name + "'");
        continue;
      }
      if (job.enabled) scheduleJob(job, now);
      loaded.push_back(std::move(job));
      names.insert(loaded.back().name);
    } catch (const std::exception& e) {
      logger_.warn(std::string("Skipping invalid job: ") + e.what());
    }
  }
  jobs_ = std::move(loaded);
}

void CronJobs::save() const {
  json entries = json::array();
  for (const Job& job : jobs_) entries.push_back(job.toJson());
  // Serialised before the temporary file exists, so that a job the library
  // cannot serialise leaves no file behind.
  const std::string text = json{{"jobs", std::move(entries)}}.dump(2) + "\n";

  const std::string tempText = path_.string() + ".tmp";
  const fs::path tempPath(tempText);
  const int fd =
      ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("Cannot write jobs file: " + tempText);
  // The data must be on disk before the rename: otherwise a crash right
  // after it can leave an empty or partial jobs file.
  const bool written = writeAll(fd, text) && syncFd(fd);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    throw std::runtime_error("Failed writing jobs file: " + tempText);
  }

  std::error_code error;
  fs::rename(tempPath, path_, error);
  if (error) {
    throw std::runtime_error("Cannot replace jobs file '" + path_.string() +
                             "': " + error.message());
  }
  if (!syncDirectory(path_.parent_path())) {
    throw std::runtime_error("Failed writing jobs file: " + path_.string());
  }
}

void CronJobs::addJob(Job job) {
  if (job.enabled && job.nextRun == 0)
    scheduleJob(job, static_cast<std::time_t>(timeutil::currentSeconds()));
  if (Job* same = findJob(job.name)) {
    *same = std::move(job);
  } else {
    jobs_.push_back(std::move(job));
  }
}

bool CronJobs::removeJob(std::string_view name) {
  return std::erase_if(jobs_, [&](const Job& j) { return j.name == name; }) > 0;
}

Job* CronJobs::findJob(std::string_view name) {
  return findByName(jobs_, name);
}

const Job* CronJobs::findJob(std::string_view name) const {
  return findByName(jobs_, name);
}

const std::vector<Job>& CronJobs::jobs() const { return jobs_; }

std::vector<Job>& CronJobs::jobs() { return jobs_; }

std::size_t CronJobs::size() const { return jobs_.size(); }

bool CronJobs::empty() const { return jobs_.empty(); }

std::optional<std::time_t> CronJobs::nextRun() const {
  std::optional<std::time_t> earliest;
  for (const Job& job : jobs_) {
    if (!job.enabled || job.nextRun <= 0) continue;
    if (!earliest || job.nextRun < *earliest) earliest = job.nextRun;
  }
  return earliest;
}

const fs::path& CronJobs::filePath() const { return path_; }

Logger& CronJobs::logger() const { return logger_; }

void CronJobs::scheduleJob(Job& job, std::time_t now) {
  std::time_t next = 0;
  try {
    next = job.scheduleFrom(now);
  } catch (const std::exception& e) {
    job.enabled = false;
    job.nextRun = 0;
    logger_.error("Cannot schedule job '" + job.name + "': " + e.what());
    return;
  }
  if (next > 0) return;
  job.enabled = false;
  job.nextRun = 0;
  logger_.warn("Job '" + job.name + "' has no future run and was disabled");
}
