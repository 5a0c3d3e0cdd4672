// The Prometheus exposition of a snapshot: escaping, families, histograms,
// and what promtool makes of it.
#include "metrics.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status_board.h"
#include "test_util.h"

namespace {

using testing::HasSubstr;
using testing::Not;

Job job(const std::string& name) {
  Job job;
  job.name = name;
  job.cronText = "* * * * * *";
  job.nextRun = 1900000000;
  return job;
}

StatusSnapshot sample() {
  StatusSnapshot snapshot;
  std::vector<Job> jobs = {job("plain"), job("a\"b\\c\nd <script>")};
  snapshot.jobs = std::make_shared<const std::vector<Job>>(jobs);
  JobStatus& plain = snapshot.status.emplace_back();
  plain.nextRun = 1900000000;
  plain.runs = {3, 1, 0, 0};
  plain.lastStartSeconds = 1899999999.25;
  plain.lastSuccessSeconds = 1899999999.5;
  plain.lastDurationSeconds = 0.25;
  plain.runningSinceSeconds = 1899999999.75;
  JobStatus& odd = snapshot.status.emplace_back();
  odd.enabled = false;  // its next run is left from before
  odd.nextRun = 1900000000;
  odd.skipped = 2;
  for (const double late : {0.001, 0.02, 0.02, 3.0, 100.0}) {
    snapshot.scheduler.lateness.observe(late);
  }
  snapshot.scheduler.ledger = true;
  snapshot.scheduler.ledgerPendingWrites = 7;
  return snapshot;
}

TEST(Metrics, RendersEachFamilyOnceWithEscapedLabels) {
  const std::string text =
      metrics::render(sample(), metrics::readProcessStats(), "1.2.3");
  for (const char* line : {
           "# TYPE tickwork_job_runs_total counter\n",
           "tickwork_job_runs_total{job=\"plain\",outcome=\"ok\"} 3\n",
           "tickwork_job_runs_total{job=\"plain\",outcome=\"timed_out\"} 0\n",
           "tickwork_job_runs_total{job=\"a\\\"b\\\\c\\nd <script>\","
           "outcome=\"failed\"} 0\n",
           "tickwork_job_last_run_timestamp_seconds{job=\"plain\"} "
           "1899999999.25\n",
           "tickwork_job_last_duration_seconds{job=\"plain\"} 0.25\n",
           "tickwork_job_next_run_timestamp_seconds{job=\"plain\"} "
           "1900000000\n",
           "tickwork_job_running{job=\"plain\"} 1\n",
           "tickwork_job_skipped_total{job=\"a\\\"b\\\\c\\nd <script>\"} 2\n",
           "tickwork_jobs 2\n",
           "tickwork_ledger_pending_writes 7\n",
           "tickwork_build_info{version=\"1.2.3\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // A disabled job runs at no time; a job that never ran has no times.
  EXPECT_THAT(text, Not(HasSubstr("next_run_timestamp_seconds{job=\"a")));
  EXPECT_THAT(text, Not(HasSubstr("last_run_timestamp_seconds{job=\"a")));
  // Every family has its help and type once.
  for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    const std::string name =
        text.substr(at + 7, text.find(' ', at + 7) - at - 7);
    SCOPED_TRACE(name);
    EXPECT_EQ(text.find("# TYPE " + name + " "), at);
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos);
  }
}

TEST(Metrics, TheLatenessHistogramIsCumulative) {
  const std::string text =
      metrics::render(sample(), metrics::ProcessStats{}, "1");
  struct Bucket {
    const char* le;
    int count;
  };
  const Bucket buckets[] = {{"0.005", 1}, {"0.01", 1}, {"0.025", 3}, {"2.5", 3},
                            {"5", 4},     {"60", 4},   {"+Inf", 5}};
  for (const Bucket& b : buckets) {
    SCOPED_TRACE(b.le);
    EXPECT_THAT(
        text,
        HasSubstr("tickwork_run_start_lateness_seconds_bucket{le=\"" +
                  std::string(b.le) + "\"} " + std::to_string(b.count) + "\n"));
  }
  EXPECT_THAT(text, HasSubstr("tickwork_run_start_lateness_seconds_count 5\n"));
  EXPECT_THAT(text,
              HasSubstr("tickwork_run_start_lateness_seconds_sum 103.041"));
  // Nothing of the process was read: no process series.
  EXPECT_THAT(text, Not(HasSubstr("process_")));
}

TEST(Metrics, PromtoolFindsNothingToComplainAbout) {
  testutil::RunOptions options;
  options.stdinText =
      metrics::render(sample(), metrics::readProcessStats(), "1.0.0");
  const testutil::RunResult check =
      testutil::runProgram("promtool", {"check", "metrics"}, options);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

TEST(Metrics, ProcessStatsAreReadFromTheKernel) {
  const metrics::ProcessStats stats = metrics::readProcessStats();
  ASSERT_TRUE(stats.residentBytes && stats.openFds && stats.cpuSeconds &&
              stats.startTimeSeconds);
  EXPECT_GT(*stats.residentBytes, 1e6);
  EXPECT_GE(*stats.openFds, 3.0);
  const double now = static_cast<double>(timeutil::currentSeconds());
  EXPECT_LE(*stats.startTimeSeconds, now + 1);
  EXPECT_GT(*stats.startTimeSeconds, now - 24 * 3600);
}

}  // namespace

namespace {

// The shipped alerts, evaluated by promtool against series shaped as the
// ones above: "no success for 25 h" pages, and not a minute before.
TEST(Metrics, TheShippedAlertsFireWhenAJobHasNotSucceededFor25Hours) {
  const std::filesystem::path tests = testutil::sourceDir() / "tests" / "data";
  const testutil::RunResult check = testutil::runProgram(
      "promtool",
      {"test", "rules", (tests / "tickwork-alerts-test.yml").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("SUCCESS"));
}

}  // namespace
