/*
 * Turns a snapshot of the jobs and the scheduler, plus figures about this process, into one text
 * in the Prometheus exposition format. render() passes a single Exposition through the job,
 * scheduler and process groups in turn, and each group appends to its buffer. Within a group,
 * family() has to come before the series() calls that belong to it, because series() takes the
 * metric name from the latest family(). readProcessStats() is separate: it gathers its figures
 * from /proc and system calls, and the caller hands the result to render().
 */
#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "status_board.h"

namespace metrics {

namespace {

// Label values as the text format wants them: backslash, double quote and
// line feed escaped; a job name may hold any of them.
void appendLabelValue(std::string& out, std::string_view value) {
  // Most names hold none of them: one append.
  if (std::none_of(value.begin(), value.end(),
                   [](char c) { return c == '\\' || c == '"' || c == '\n'; })) {
    out.append(value);
    return;
  }
  // Going through the source one character at a time means an added backslash is never escaped
  // again: a"b becomes a\"b, and a lone backslash becomes two.
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// The shortest digits that read back as the same double, whatever the locale: 0.25 gives 0.25.
// Such a text has at most 24 characters, so it fits the buffer. The three overloads need an exact
// type: a plain int would be ambiguous between them, which is why callers cast or brace their
// numbers.
void appendNumber(std::string& out, double value) {
  char buffer[32];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

// The longest value, the lowest 64-bit number with its sign, takes 20 characters, so 24 are
// enough.
void appendNumber(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

void appendNumber(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

// One family at a time: the format wants each family's lines together,
// after its HELP and TYPE.
class Exposition {
 public:
  explicit Exposition(std::size_t reserve) { out_.reserve(reserve); }

  // Only a view of `name` is kept for the series that follow, so its characters must outlive them;
  // the callers here pass literals. `help` is written unescaped and must hold no line feed or
  // backslash.
  void family(std::string_view name, std::string_view type,
              std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help);
    out_.append("\n# TYPE ").append(name).append(" ").append(type);
    out_ += '\n';
  }

  // A series of the current family, with the job label first when `job`
  // is given and then `label`="value" when `label` is not empty.
  template <typename Number>
  void series(const std::string* job, std::string_view label,
              std::string_view value, Number number,
              std::string_view suffix = {}) {
    // For job "backup", label "outcome", value "ok" and number 3, the line reads
    // tickwork_job_runs_total{job="backup",outcome="ok"} 3. With neither job nor label the braces
    // are left out altogether.
    out_.append(name_).append(suffix);
    if (job != nullptr || !label.empty()) {
      out_ += '{';
      if (job != nullptr) {
        out_.append("job=\"");
        appendLabelValue(out_, *job);
        out_ += '"';
        if (!label.empty()) out_ += ',';
      }
      if (!label.empty()) {
        out_.append(label).append("=\"");
        appendLabelValue(out_, value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    appendNumber(out_, number);
    out_ += '\n';
  }

  // Moves the buffer out instead of copying it, so this comes last, after every family is written.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

// An outcome added to kCountedOutcomes needs a case of its own here: two of them falling to the
// default would give a job the same series twice.
std::string_view outcomeLabel(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Ok:
      return "ok";
    case RunOutcome::Failed:
      return "failed";
    case RunOutcome::TimedOut:
      return "timed_out";
    case RunOutcome::CutShort:
      return "cut_short";
    default:
      return "other";
  }
}

using Field = std::optional<double> JobStatus::*;

// The pointer to member picks which optional figure of JobStatus to print, so one loop serves
// several gauges. The family's header is written even if no job has a value.
void jobGauge(Exposition& out, const StatusSnapshot& snapshot,
              std::string_view name, std::string_view help, Field field) {
  out.family(name, "gauge", help);
  const std::vector<Job>& jobs = *snapshot.jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Tests whether a value is present, not whether it is nonzero: 0.0 is still printed. A job
    // without one gets no line, since a made-up 0 would read as a real time or duration.
    if (const std::optional<double>& value = snapshot.status[i].*field) {
      out.series(&jobs[i].name, {}, {}, *value);
    }
  }
}

// jobs[i] and status[i] must describe the same job: the loops pair them by index without checking
// that the lengths agree.
void jobMetrics(Exposition& out, const StatusSnapshot& snapshot) {
  out.family("tickwork_job_runs_total", "counter",
             "Runs of the job that ended, by outcome.");
  const std::vector<Job>& jobs = *snapshot.jobs;
  const std::vector<JobStatus>& status = snapshot.status;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    // Every counted outcome gets its line, also at zero, so a counter exists before its first
    // event and a later increase can be seen.
    for (std::size_t i = 0; i < kCountedOutcomes.size(); ++i) {
      out.series(&jobs[j].name, "outcome", outcomeLabel(kCountedOutcomes[i]),
                 status[j].runs[i]);
    }
  }
  jobGauge(out, snapshot, "tickwork_job_last_run_timestamp_seconds",
           "When the job's latest run started, in seconds since the epoch.",
           &JobStatus::lastStartSeconds);
  jobGauge(out, snapshot, "tickwork_job_last_success_timestamp_seconds",
           "When the job's latest successful run ended, in seconds since the "
           "epoch.",
           &JobStatus::lastSuccessSeconds);
  jobGauge(out, snapshot, "tickwork_job_last_duration_seconds",
           "How long the job's latest finished run took.",
           &JobStatus::lastDurationSeconds);
  out.family("tickwork_job_next_run_timestamp_seconds", "gauge",
             "When the job runs next, in seconds since the epoch.");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    // A disabled job, or one whose next time is 0 or less, gets no line, so that nobody reads it
    // as due in 1970.
    if (status[j].enabled && status[j].nextRun > 0) {
      out.series(&jobs[j].name, {}, {},
                 static_cast<std::int64_t>(status[j].nextRun));
    }
  }
  out.family("tickwork_job_running", "gauge",
             "1 while a run of the job is going on, else 0.");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    out.series(&jobs[j].name, {}, {},
               std::uint64_t{status[j].runningSinceSeconds ? 1u : 0u});
  }
  out.family("tickwork_job_skipped_total", "counter",
             "Due times skipped because the job's previous run still went "
             "on.");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    out.series(&jobs[j].name, {}, {}, status[j].skipped);
  }
  out.family("tickwork_job_retries_total", "counter",
             "Attempts of the job started again after a failed one.");
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    out.series(&jobs[j].name, {}, {}, status[j].retries);
  }
}

void schedulerMetrics(Exposition& out, const StatusSnapshot& snapshot,
                      std::string_view version) {
  const SchedulerStatus& s = snapshot.scheduler;
  out.family("tickwork_jobs", "gauge", "Jobs loaded from the jobs file.");
  out.series(nullptr, {}, {}, std::uint64_t{snapshot.status.size()});
  out.family("tickwork_run_start_lateness_seconds", "histogram",
             "How long after its due second each run started.");
  // The format wants each bucket to include all smaller ones, while the snapshot counts each
  // separately: counts of 5, 2 and 0 are written as 5, 7 and 7.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatenessBuckets.size(); ++i) {
    cumulative += s.lateness.counts[i];
    char bound[32];
    const auto [end, error] =
        std::to_chars(bound, bound + sizeof bound, kLatenessBuckets[i]);
    // The label is a view into `bound`, which is valid here because series() copies it into the
    // text before the loop's turn ends.
    out.series(nullptr, "le",
               std::string_view(bound, error == std::errc() ? end : bound),
               cumulative, "_bucket");
  }
  // Takes the total, not `cumulative`, so that starts later than the last bound are included: with
  // 7 in the buckets and a total of 9, this line says 9. It must equal _count below.
  out.series(nullptr, "le", "+Inf", s.lateness.count, "_bucket");
  out.series(nullptr, {}, {}, s.lateness.sumSeconds, "_sum");
  out.series(nullptr, {}, {}, s.lateness.count, "_count");
  out.family("tickwork_runs_started_total", "counter",
             "Runs the scheduler started.");
  out.series(nullptr, {}, {}, s.runsStarted);
  out.family("tickwork_reloads_total", "counter",
             "Reloads of the jobs file, by result.");
  out.series(nullptr, "result", "ok", s.reloadsOk);
  out.series(nullptr, "result", "failed", s.reloadsFailed);
  out.family("tickwork_clock_steps_total", "counter",
             "Steps of the wall clock, forward or back, that the scheduler "
             "noticed.");
  out.series(nullptr, {}, {}, s.clockSteps);
  // Without a ledger both families are left out, headers included, so that "no ledger" does not
  // look like "no errors".
  if (s.ledger) {
    out.family("tickwork_ledger_errors_total", "counter",
               "Writes and claims the run ledger refused or failed.");
    out.series(nullptr, {}, {}, s.ledgerErrors);
    out.family("tickwork_ledger_pending_writes", "gauge",
               "Run ends and skips waiting to be written to the ledger.");
    out.series(nullptr, {}, {}, s.ledgerPendingWrites);
  }
  out.family("tickwork_build_info", "gauge",
             "Always 1; the version of tickwork is a label.");
  out.series(nullptr, "version", version, std::uint64_t{1});
}

// Unlike jobGauge(), an absent value drops the header too, as the family would have no series at
// all.
void processMetric(Exposition& out, const std::optional<double>& value,
                   std::string_view name, std::string_view type,
                   std::string_view help) {
  if (!value) return;
  out.family(name, type, help);
  out.series(nullptr, {}, {}, *value);
}

}  // namespace

// Each source is read on its own: one that fails leaves its fields as ProcessStats made them, and
// the others are still filled in.
ProcessStats readProcessStats() {
  ProcessStats stats;
  // /proc/self/stat: the command may hold spaces and parentheses, so the
  // fields are counted from the last ')'.
  std::ifstream statFile("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(statFile)),
                         std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf() gives -1 on failure; the checks keep such a value out of the division and the
  // product below.
  if (close != std::string::npos && ticks > 0 && page > 0) {
    // Starts after the parenthesis and the space behind it, so field n of the file is f[n - 3].
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // Field 3 (state) is f[0]: utime 14, stime 15, starttime 22, vsize 23,
    // rss 24.
    if (f.size() > 21) {
      const double hz = static_cast<double>(ticks);
      // Both times are in clock ticks: 250 + 150 at 100 ticks a second make 4 seconds.
      stats.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / hz;
      std::ifstream uptimeFile("/proc/uptime");
      double uptime = 0.0;
      if (uptimeFile >> uptime) {
        const double now =
            std::chrono::duration<double>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The file gives the start in ticks since boot, so the boot time is worked out first. With
        // now 1000000, uptime 5000 and 300000 ticks at 100 a second: 995000 + 3000 = 998000. It is
        // computed anew on each call, so a step of the wall clock moves it.
        stats.startTimeSeconds = now - uptime + std::stod(f[19]) / hz;
      }
      stats.virtualBytes = std::stod(f[20]);
      // The resident size is counted in pages, unlike the virtual size, which is in bytes already:
      // 2560 pages of 4096 bytes are 10485760.
      stats.residentBytes = std::stod(f[21]) * static_cast<double>(page);
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out "." and "..", which are not descriptors.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    stats.openFds = count - 1;  // the directory's own descriptor
  }
  rlimit limit{};
  // This is the soft limit, the one that makes opening fail. An unlimited one is not reported, as
  // its marker would read as a huge real number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    stats.maxFds = static_cast<double>(limit.rlim_cur);
  }
  return stats;
}

// The reserve is only an estimate to spare reallocations: 100 jobs reserve 4096 + 64000 = 68096
// bytes, and a longer text still grows.
std::string render(const StatusSnapshot& snapshot, const ProcessStats& process,
                   std::string_view version) {
  // About 600 bytes of series per job.
  Exposition out(4096 + snapshot.status.size() * 640);
  jobMetrics(out, snapshot);
  schedulerMetrics(out, snapshot, version);
  // The process_ names carry no tickwork_ prefix because they are the conventional ones of
  // Prometheus client libraries, which common dashboards look for.
  processMetric(out, process.cpuSeconds, "process_cpu_seconds_total", "counter",
                "User and system CPU time spent, in seconds.");
  processMetric(out, process.residentBytes, "process_resident_memory_bytes",
                "gauge", "Resident memory size, in bytes.");
  processMetric(out, process.virtualBytes, "process_virtual_memory_bytes",
                "gauge", "Virtual memory size, in bytes.");
  processMetric(out, process.startTimeSeconds, "process_start_time_seconds",
                "gauge",
                "When the process started, in seconds since the "
                "epoch.");
  processMetric(out, process.openFds, "process_open_fds", "gauge",
                "Open file descriptors.");
  processMetric(out, process.maxFds, "process_max_fds", "gauge",
                "The limit of open file descriptors.");
  return out.take();
}

}  // namespace metrics
