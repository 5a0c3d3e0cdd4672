// The board the loop keeps for the HTTP endpoint: what runs leave in it,
// and the snapshot that crosses to another thread.
#include "status_board.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_loop.h"
#include "jobs.h"
#include "lua_runner.h"
#include "scheduler.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Job makeJob(const std::string& name, const fs::path& script,
            std::time_t nextRun) {
  Job job;
  job.name = name;
  job.cronText = "* * * * * *";
  job.expression = cron::make_cron("* * * * * *");
  job.script = script;
  job.nextRun = nextRun;
  return job;
}

class StatusBoardTest : public testing::Test {
 protected:
  StatusBoardTest() {
    const fs::path ok = dir_.writeFile("ok.lua", "");
    const fs::path bad = dir_.writeFile("bad.lua", "error('boom\\nmore')\n");
    jobs_.emplace(
        dir_.path() / "jobs.json", log_.logger(),
        std::vector<Job>{makeJob("good", ok, now_), makeJob("bad", bad, now_),
                         makeJob("idle", ok, now_ + 3600)});
    scheduler_.emplace(*jobs_, runner_, log_.logger());
    board_.emplace(loop_, *scheduler_, *jobs_, nullptr);
    board_->setClock([this] { return clock_; });
    scheduler_->addObserver(*board_);
  }

  const JobStatus& status(const StatusSnapshot& snapshot,
                          const std::string& name) {
    for (std::size_t i = 0; i < snapshot.jobs->size(); ++i) {
      if ((*snapshot.jobs)[i].name == name) return snapshot.status[i];
    }
    throw std::runtime_error("no job " + name);
  }

  std::shared_ptr<const StatusSnapshot> published() {
    board_->publish();
    return board_->snapshot(1h, 0ms);
  }

  // A pass at `at` as the loop would run it.
  void pass(std::time_t at) {
    jobs_->jobs()[0].nextRun = at;
    jobs_->jobs()[1].nextRun = at;
    scheduler_->jobsChanged();
    scheduler_->runDue(at);
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_;
  const std::time_t now_ = static_cast<std::time_t>(timeutil::currentSeconds());
  double clock_ = static_cast<double>(now_);
  EventLoop loop_;
  LuaRunner runner_{log_.logger(), loop_};
  std::optional<CronJobs> jobs_;
  std::optional<Scheduler> scheduler_;
  std::optional<StatusBoard> board_;
};

TEST_F(StatusBoardTest, RunsLeaveTheirCountsAndLastOutcomes) {
  pass(now_);
  clock_ += 1;
  pass(now_ + 1);
  const auto snapshot = published();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->jobs->size(), 3u);

  const JobStatus& good = status(*snapshot, "good");
  EXPECT_EQ(good.runs[0], 2u);  // ok
  EXPECT_EQ(good.runs[1], 0u);
  EXPECT_EQ(good.lastOutcome, RunOutcome::Ok);
  EXPECT_EQ(good.lastSuccessSeconds, clock_);
  EXPECT_EQ(good.lastDue, now_ + 1);
  EXPECT_TRUE(good.lastStartSeconds);
  EXPECT_FALSE(good.runningSinceSeconds);
  EXPECT_EQ(good.failuresLastDay, 0u);

  const JobStatus& bad = status(*snapshot, "bad");
  EXPECT_EQ(bad.runs[1], 2u);  // failed
  EXPECT_EQ(bad.lastOutcome, RunOutcome::Failed);
  EXPECT_FALSE(bad.lastSuccessSeconds);
  EXPECT_THAT(bad.lastError, testing::EndsWith("boom"));  // the first line
  EXPECT_EQ(bad.failuresLastDay, 2u);

  const JobStatus& idle = status(*snapshot, "idle");
  EXPECT_FALSE(idle.lastOutcome);
  EXPECT_FALSE(idle.lastStartSeconds);
  EXPECT_EQ(snapshot->status[2].nextRun, now_ + 3600);
  EXPECT_EQ(snapshot->status.size(), 3u);

  EXPECT_EQ(snapshot->scheduler.runsStarted, 4u);
  EXPECT_EQ(snapshot->scheduler.lateness.count, 4u);
  EXPECT_FALSE(snapshot->scheduler.ledger);
}

TEST_F(StatusBoardTest, SkipsAndRunningRunsAreKeptApart) {
  board_->runStarted(
      {"good", now_, timeutil::TimePoint(std::chrono::seconds(now_ + 2))});
  board_->runFinished({"good", now_ + 1, RunOutcome::Skipped, "", 0.0});
  auto snapshot = published();
  const JobStatus& running = status(*snapshot, "good");
  EXPECT_EQ(running.skipped, 1u);
  EXPECT_EQ(running.runningSinceSeconds, static_cast<double>(now_ + 2));
  EXPECT_EQ(running.runningDue, now_);
  EXPECT_FALSE(running.lastOutcome);  // a skip is no outcome of a run
  // Started two seconds after its due second.
  EXPECT_EQ(snapshot->scheduler.lateness.sumSeconds, 2.0);

  board_->runFinished({"good", now_, RunOutcome::TimedOut, "too slow", 9.5});
  snapshot = published();
  const JobStatus& ended = status(*snapshot, "good");
  EXPECT_FALSE(ended.runningSinceSeconds);
  EXPECT_EQ(ended.runs[2], 1u);  // timed out
  EXPECT_EQ(ended.lastDurationSeconds, 9.5);
  EXPECT_EQ(ended.failuresLastDay, 1u);
}

TEST_F(StatusBoardTest, NextRunsMoveAndLoadsReplaceTheJobsKeepingCounts) {
  pass(now_);
  auto first = published();
  // The scheduler moves next runs without a load: the snapshot follows
  // while sharing the definitions of the load.
  jobs_->jobs()[2].nextRun = now_ + 7200;
  jobs_->jobs()[1].enabled = false;
  auto moved = published();
  EXPECT_EQ(moved->jobs, first->jobs);
  EXPECT_EQ(moved->status[2].nextRun, now_ + 7200);
  EXPECT_FALSE(moved->status[1].enabled);
  const std::vector<Job> current = moved->currentJobs();
  EXPECT_EQ(current[2].nextRun, now_ + 7200);
  EXPECT_FALSE(current[1].enabled);

  // A job goes and one comes: new definitions; "good" keeps its count.
  ASSERT_TRUE(jobs_->removeJob("bad"));
  jobs_->addJob(makeJob("new", dir_.path() / "ok.lua", now_ + 5), now_);
  scheduler_->jobsChanged();
  auto loaded = published();
  EXPECT_NE(loaded->jobs, first->jobs);
  std::vector<std::string> names;
  for (const Job& job : *loaded->jobs) names.push_back(job.name);
  EXPECT_THAT(names, testing::ElementsAre("good", "idle", "new"));
  EXPECT_EQ(status(*loaded, "good").runs[0], 1u);
  EXPECT_FALSE(status(*loaded, "new").lastOutcome);
}

TEST_F(StatusBoardTest, RunsFindTheirJobWhenALoadMovedItOrTookItAway) {
  const timeutil::TimePoint at{std::chrono::seconds(now_)};
  // Started at their places: "good" at 0, "bad" at 1.
  board_->runStarted({"good", now_, at, 1, false, 0});
  board_->runStarted({"bad", now_, at, 1, false, 1});
  // "good" goes: "bad" moves to 0 and "idle" to 1 while both runs are on.
  ASSERT_TRUE(jobs_->removeJob("good"));
  scheduler_->jobsChanged();
  board_->runFinished({"bad", now_, RunOutcome::Failed, "boom", 0.5, 1, 1});
  board_->runFinished({"good", now_, RunOutcome::Ok, "", 0.5, 1, 0});
  auto snapshot = published();
  ASSERT_EQ(snapshot->status.size(), 2u);
  EXPECT_EQ(status(*snapshot, "bad").runs[1], 1u);
  EXPECT_EQ(status(*snapshot, "bad").lastError, "boom");
  EXPECT_FALSE(status(*snapshot, "idle").lastOutcome);
  EXPECT_EQ(snapshot->scheduler.runsStarted, 2u);

  // A hint past the end, or none, finds the job by name.
  board_->runStarted({"idle", now_, at, 1, false, 99});
  board_->runFinished({"idle", now_, RunOutcome::Ok, "", 0.5});
  snapshot = published();
  EXPECT_EQ(status(*snapshot, "idle").runs[0], 1u);
  EXPECT_EQ(status(*snapshot, "idle").lastDue, now_);

  // "good" is back after its run ended: the counts of a gone job went with
  // it.
  jobs_->addJob(makeJob("good", dir_.path() / "ok.lua", now_ + 5), now_);
  scheduler_->jobsChanged();
  snapshot = published();
  EXPECT_FALSE(status(*snapshot, "good").lastOutcome);
  EXPECT_EQ(status(*snapshot, "good").runs[0], 0u);
}

TEST_F(StatusBoardTest, ASnapshotFilledAgainKeepsNothingOfItsLastUse) {
  // Snapshots nobody holds are filled again by the next publish.
  board_->runFinished({"bad", now_, RunOutcome::Failed, "boom", 0.5});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status(*published(), "bad").lastError, "boom");
  }
  board_->runFinished({"bad", now_ + 1, RunOutcome::Ok, "", 0.25});
  ASSERT_TRUE(jobs_->removeJob("good"));
  scheduler_->jobsChanged();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto snapshot = published();
    ASSERT_EQ(snapshot->jobs->size(), 2u);
    ASSERT_EQ(snapshot->status.size(), 2u);
    const JobStatus& bad = status(*snapshot, "bad");
    EXPECT_EQ(bad.lastError, "");
    EXPECT_EQ(bad.lastOutcome, RunOutcome::Ok);
    EXPECT_EQ(bad.lastDurationSeconds, 0.25);
    EXPECT_EQ(bad.failuresLastDay, 1u);
    EXPECT_FALSE(status(*snapshot, "idle").lastOutcome);
  }
}

TEST_F(StatusBoardTest, LaterAttemptsCountAsRetriesAndAreNeverLate) {
  const timeutil::TimePoint at(std::chrono::seconds(now_ + 30));
  board_->runStarted({"bad", now_, at, 1, false});
  board_->runFinished({"bad", now_, RunOutcome::Failed, "x", 0.1, 1});
  board_->runStarted({"bad", now_, at, 2, false});
  board_->runFinished({"bad", now_, RunOutcome::Failed, "x", 0.1, 2});
  board_->runStarted({"good", now_, at, 1, true});  // asked for: --run
  const auto snapshot = published();
  EXPECT_EQ(status(*snapshot, "bad").retries, 1u);
  EXPECT_EQ(status(*snapshot, "bad").runs[1], 2u);
  EXPECT_EQ(snapshot->scheduler.runsStarted, 3u);
  EXPECT_EQ(snapshot->scheduler.lateness.count, 1u);
  EXPECT_EQ(snapshot->scheduler.lateness.sumSeconds, 30.0);
}

TEST_F(StatusBoardTest, FailuresOlderThanADayDropOut) {
  struct Step {
    double advanceSeconds;
    std::uint32_t failuresAfter;
  };
  // One failure now, then each step fails once more after moving the
  // clock; the count covers the last 24 whole hours.
  const Step steps[] = {
      {0, 1}, {3600, 2}, {20 * 3600, 3}, {3 * 3600, 3}, {25 * 3600, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceSeconds);
    clock_ += step.advanceSeconds;
    board_->runFinished({"bad", now_, RunOutcome::Failed, "x", 0.1});
    EXPECT_EQ(status(*published(), "bad").failuresLastDay, step.failuresAfter);
  }
}

TEST_F(StatusBoardTest, AnotherThreadGetsAFreshSnapshotFromTheTurningLoop) {
  pass(now_);
  std::atomic<bool> done{false};
  std::shared_ptr<const StatusSnapshot> seen;
  std::thread reader([&] {
    seen = board_->snapshot(0ms, 30s);
    done.store(true);
    loop_.wake();
  });
  loop_.runUntil([&] { return done.load(); });
  reader.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(status(*seen, "good").runs[0], 1u);

  // A loop that does not turn: the reader gives up waiting and keeps the
  // snapshot it had.
  const auto stale = board_->snapshot(0ms, 20ms);
  EXPECT_EQ(stale, seen);
}

}  // namespace
