// The job store: loading the jobs file, reloads and next runs.
#include "jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_trust.h"
#include "jobs_file.h"
#include "logger.h"
#include "text.h"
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

// Owns a descriptor for the length of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether `a` and `b` describe the same job, so that a reload keeps its
// schedule and last run.
bool sameDefinition(const Job& a, const Job& b) {
  return a.cronText == b.cronText && a.script->native() == b.script->native() &&
         a.enabled == b.enabled && a.timeout == b.timeout &&
         a.timezone == b.timezone && a.catchUp == b.catchUp &&
         a.catchUpDeadline == b.catchUpDeadline && a.retry == b.retry &&
         a.onFailure == b.onFailure &&
         (a.env == b.env || (a.env && b.env && *a.env == *b.env)) &&
         a.cwd->native() == b.cwd->native();
}

// Whole seconds stay integers, so that a file read and saved again keeps
// "timeout": 30 as it was written.
json secondsValue(double seconds) {
  const double whole = std::trunc(seconds);
  if (whole == seconds && std::abs(whole) < 0x1p53) {
    return static_cast<std::int64_t>(whole);
  }
  return seconds;
}

// A wait longer than any schedule needs; it keeps the timer's milliseconds
// far from overflowing, whatever the backoff makes of the delay.
constexpr double kMaxRetryDelaySeconds = 1e9;

// The first job named `name`, byte for byte; Jobs is const or not.
template <typename Jobs>
auto findByName(Jobs& jobs, std::string_view name) -> decltype(&jobs[0]) {
  const auto found = std::find_if(jobs.begin(), jobs.end(),
                                  [&](const Job& j) { return j.name == name; });
  return found == jobs.end() ? nullptr : &*found;
}

// An unchanged job of a reload keeps its place in time and its last run,
// so that a reload neither skips nor repeats a run.
void keepPlaceInTime(Job& job, const Job& old) {
  job.nextRun = old.nextRun;
  job.lastRun = old.lastRun;
  job.lastSuccess = old.lastSuccess;
  job.lastDuration = old.lastDuration;
}

// Logs a load's warnings in file order, each before the first job that
// came after its entry, and keeps them as the load's problems.
class WarningsInOrder {
 public:
  WarningsInOrder(std::vector<std::pair<std::size_t, EntryProblem>>& warnings,
                  Logger& logger, std::vector<EntryProblem>& problems)
      : warnings_(warnings), logger_(logger), problems_(problems) {}

  /// Logs the warnings that came before the job accepted `accepted`-th
  /// (counting from 0); returns the entry number of that job.
  std::size_t upTo(std::size_t accepted) {
    for (; next_ < warnings_.size() && warnings_[next_].first <= accepted;
         ++next_) {
      EntryProblem& problem = warnings_[next_].second;
      logger_.warn(problem.message);
      entry_ = problem.entry + (problem.skipped ? 1 : 0);
      problems_.push_back(std::move(problem));
    }
    return entry_++;
  }

 private:
  std::vector<std::pair<std::size_t, EntryProblem>>& warnings_;
  Logger& logger_;
  std::vector<EntryProblem>& problems_;
  std::size_t next_ = 0;   // the next warning to log
  std::size_t entry_ = 0;  // the entry of the next job
};

}  // namespace

Job Job::fromJson(const json& entry) { return jobsfile::jobFromEntry(entry); }

json Job::toJson() const {
  json entry{{"name", name},
             {"cron", *cronText},
             {"script", ::pathText(script)},
             {"enabled", enabled}};
  if (timeout) entry["timeout"] = secondsValue(*timeout);
  if (!timezone->empty()) entry["timezone"] = *timezone;
  if (catchUp) {
    entry["catchUp"] =
        catchUpDeadline ? secondsValue(*catchUpDeadline) : json(true);
  }
  if (retry) {
    entry["retry"] = {{"count", retry->count},
                      {"delay", secondsValue(retry->delaySeconds)},
                      {"backoff", secondsValue(retry->backoff)}};
  }
  if (!onFailure->empty()) entry["onFailure"] = *onFailure;
  if (env) {
    json variables = json::object();
    for (const auto& [variable, value] : *env) variables[variable] = value;
    entry["env"] = std::move(variables);
  }
  if (!cwd->empty()) entry["cwd"] = ::pathText(cwd);
  return entry;
}

double RetryPolicy::delayAfter(std::uint32_t attempt) const {
  double delay = delaySeconds;
  for (std::uint32_t i = 1; i < attempt && delay < kMaxRetryDelaySeconds; ++i) {
    delay *= backoff;
  }
  return std::min(delay, kMaxRetryDelaySeconds);
}

std::time_t Job::scheduleFrom(std::time_t from) {
  nextRun = cron::cron_next(expression, from, zone);
  return nextRun;
}

bool Job::isDue(std::time_t now) const {
  return enabled && nextRun > 0 && now >= nextRun;
}

CronJobs::CronJobs(fs::path path, Logger& logger)
    : path_(std::move(path)), logger_(logger) {}

CronJobs::CronJobs(fs::path path, Logger& logger, std::vector<Job> jobs)
    : path_(std::move(path)), logger_(logger), jobs_(std::move(jobs)) {}

ReloadSummary CronJobs::load(std::time_t now) {
  const std::string pathText = ::pathText(path_);
  // The descriptor is opened first and checked after: a check of the path
  // followed by an open could look at one file and read another. Opened
  // non-blocking, so that a FIFO without a writer cannot stall start-up.
  const ScopedFd fd(
      ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw std::runtime_error("Jobs file not found: " + pathText);
    }
    // The cause is named: "Permission denied" is not "not found".
    throw std::runtime_error("Cannot open jobs file: " + pathText + ": " +
                             std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("Cannot open jobs file: " + pathText);
  }
  if (!insecureFiles_) {
    if (auto problem = filetrust::problem(info, "Jobs file", pathText)) {
      throw std::runtime_error(std::move(*problem));
    }
  }

  jobsfile::Entries loaded = jobsfile::read(
      fd.get(), static_cast<std::size_t>(info.st_size), pathText);
  ReloadSummary summary =
      adopt(std::move(loaded.jobs), std::move(loaded.warnings), now);
  summary.skipped = loaded.skipped;
  return summary;
}

ReloadSummary CronJobs::adopt(
    std::vector<Job> loaded,
    std::vector<std::pair<std::size_t, EntryProblem>> warnings,
    std::time_t now) {
  // The jobs of the previous load, by name, for the ones that stay.
  std::unordered_map<std::string_view, const Job*> previous;
  previous.reserve(jobs_.size());
  for (const Job& job : jobs_) previous.try_emplace(job.name, &job);

  // Jobs that share an expression and a zone share their next run too.
  std::unordered_map<const cron::cronexpr*, Search> searched;
  const auto schedule = [&](Job& job) {
    if (!job.timezone->empty()) {
      return settleSchedule(job, searchNextRun(job, now));
    }
    const auto [found, fresh] = searched.try_emplace(&job.expression.get());
    if (fresh) found->second = searchNextRun(job, now);
    return settleSchedule(job, found->second);
  };

  ReloadSummary summary;
  std::size_t kept = 0;
  WarningsInOrder warned(warnings, logger_, summary.problems);
  // A hook must be a job of the same file; its name is checked once all
  // names are known.
  std::unordered_map<std::string_view, std::size_t> names;
  for (const Job& job : loaded) {
    if (!job.onFailure->empty()) {
      names.reserve(loaded.size());
      for (std::size_t i = 0; i < loaded.size(); ++i) {
        names.try_emplace(loaded[i].name, i);
      }
      break;
    }
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const std::size_t entry = warned.upTo(i);
    Job& job = loaded[i];
    if (!job.onFailure->empty() && !names.contains(*job.onFailure)) {
      std::string message = "Job '" + job.name +
                            "' names an unknown onFailure job '" +
                            *job.onFailure + "'";
      logger_.log(LogLevel::Warn, message, job.name);
      summary.problems.push_back({.entry = entry,
                                  .job = job.name,
                                  .member = "onFailure",
                                  .message = std::move(message)});
      job.onFailure = Shared<std::string>();
    }
    const auto found = previous.find(job.name);
    if (found == previous.end()) {
      ++summary.added;
    } else if (!sameDefinition(*found->second, job)) {
      ++kept;
      ++summary.changed;
    } else {
      // Unchanged: it keeps its place in time and its last run, so a reload
      // neither skips nor repeats a run.
      ++kept;
      keepPlaceInTime(job, *found->second);
      continue;
    }
    if (!job.enabled) continue;
    if (std::optional<std::string> problem = schedule(job)) {
      summary.problems.push_back({.entry = entry,
                                  .job = job.name,
                                  .member = "cron",
                                  .message = std::move(*problem)});
    }
  }
  warned.upTo(loaded.size());
  summary.removed = jobs_.size() - kept;
  jobs_ = std::move(loaded);
  ++generation_;
  return summary;
}

void CronJobs::setInsecureFiles(bool allowed) { insecureFiles_ = allowed; }

bool CronJobs::insecureFiles() const { return insecureFiles_; }

void CronJobs::save() const {
  json entries = json::array();
  for (const Job& job : jobs_) entries.push_back(job.toJson());
  // Serialised before the temporary file exists, so that a job the library
  // cannot serialise leaves no file behind.
  const std::string text = json{{"jobs", std::move(entries)}}.dump(2) + "\n";

  const std::string tempText = ::pathText(path_) + ".tmp";
  const fs::path tempPath(tempText);
  // Never writable by group or others, whatever the umask: load refuses
  // such a file.
  const int fd =
      ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot write jobs file: " + tempText);
  // The data must be on disk before the rename: otherwise a crash right
  // after it can leave an empty or partial jobs file.
  const bool written = writeAll(fd, text) && syncFd(fd);
  const bool closed = ::close(fd) == 0;
  // A failed save leaves no half-written or orphaned temporary file behind.
  std::error_code ignored;
  if (!written || !closed) {
    fs::remove(tempPath, ignored);
    throw std::runtime_error("Failed writing jobs file: " + tempText);
  }

  std::error_code error;
  fs::rename(tempPath, path_, error);
  if (error) {
    fs::remove(tempPath, ignored);
    throw std::runtime_error("Cannot replace jobs file '" + ::pathText(path_) +
                             "': " + error.message());
  }
  if (!syncDirectory(path_.parent_path())) {
    throw std::runtime_error("Failed writing jobs file: " + ::pathText(path_));
  }
}

void CronJobs::addJob(Job job, std::time_t now) {
  if (job.enabled && job.nextRun == 0) scheduleJob(job, now);
  if (Job* same = findJob(job.name)) {
    *same = std::move(job);
  } else {
    jobs_.push_back(std::move(job));
  }
  ++generation_;
}

bool CronJobs::removeJob(std::string_view name) {
  ++generation_;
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

fs::path CronJobs::commandFolder(const Job& job) const {
  if (job.cwd->empty()) return {};
  // Against the jobs file's folder as given: tickwork never changes its
  // own folder, so a relative one stays right.
  return path_.parent_path() / *job.cwd;
}

Logger& CronJobs::logger() const { return logger_; }

void CronJobs::scheduleJob(Job& job, std::time_t now) {
  settleSchedule(job, searchNextRun(job, now));
}

CronJobs::Search CronJobs::searchNextRun(Job& job, std::time_t now) {
  try {
    return {job.scheduleFrom(now), std::nullopt};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

std::optional<std::string> CronJobs::settleSchedule(Job& job,
                                                    const Search& search) {
  if (search.error) {
    job.enabled = false;
    job.nextRun = 0;
    std::string message =
        "Cannot schedule job '" + job.name + "': " + *search.error;
    logger_.error(message);
    return message;
  }
  job.nextRun = search.next;
  if (search.next > 0) return std::nullopt;
  job.enabled = false;
  job.nextRun = 0;
  std::string message =
      "Job '" + job.name + "' has no future run and was disabled";
  logger_.log(LogLevel::Warn, message, job.name);
  return message;
}
