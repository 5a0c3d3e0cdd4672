// Scheduler mode against a wall clock that moves: steps back and forward
// under libfaketime (the test rewrites its offset file while the program
// runs), a job in another zone, and the second a run sees.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;
using testing::ContainsRegex;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::pollUntil;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

class SchedulerClock : public testing::Test {
 protected:
  void SetUp() override {
    library_ = testutil::fakeTimeLibrary();
    if (!library_) GTEST_SKIP() << "libfaketime is not installed";
    setOffset(0);
  }

  // Replaced, not rewritten: libfaketime reads the file at every clock
  // call and must never see it half written.
  void setOffset(std::int64_t seconds) {
    const std::string text = (seconds < 0 ? "" : "+") + std::to_string(seconds);
    dir_.writeFile("offset.tmp", text + "\n");
    fs::rename(dir_.path() / "offset.tmp", dir_.path() / "offset");
  }

  // The fake clock moves by the offset file; the monotonic and boot clocks
  // stay real, as they do when an administrator sets the clock.
  RunOptions steppedClock() const {
    RunOptions options = fakeClock();
    options.env["FAKETIME_TIMESTAMP_FILE"] = (dir_.path() / "offset").string();
    options.env["FAKETIME_NO_CACHE"] = "1";
    options.env["DONT_FAKE_MONOTONIC"] = "1";
    return options;
  }

  RunOptions fakeClock() const {
    RunOptions options;
    options.cwd = dir_.path();
    options.outputFd = devNull_;
    options.env = {{"TZ", "UTC"},
                   {"LD_PRELOAD", *library_},
                   // A sanitizer build would otherwise refuse the library.
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return options;
  }

  std::vector<std::string> messages() const {
    const fs::path log = dir_.path() / "logs" / "tickwork.log";
    if (!fs::exists(log)) return {};
    return testutil::fileMessages(testutil::readFile(log));
  }

  // The cron.timestamp each run of `job` printed, in order.
  std::vector<std::int64_t> stamps(const std::string& job) const {
    const std::string prefix = "INFO [" + job + "] ";
    std::vector<std::int64_t> found;
    for (const std::string& line : messages()) {
      if (line.starts_with(prefix)) {
        found.push_back(std::stoll(line.substr(prefix.size())));
      }
    }
    return found;
  }

  bool waitForRuns(const std::string& job, std::size_t count) const {
    return pollUntil([&] { return stamps(job).size() >= count; }, 20s);
  }

  TempDir dir_;
  std::optional<std::string> library_;
  int devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};

std::int64_t realNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Runs of a job that did not come at the job's own minute or hour mark,
// from `from` on: those are the folded ones.
std::size_t offMark(const std::vector<std::int64_t>& runs, std::int64_t from,
                    std::int64_t mark) {
  std::size_t n = 0;
  for (std::int64_t at : runs) {
    if (at >= from && at % mark != 0) ++n;
  }
  return n;
}

TEST_F(SchedulerClock, StepBackReschedulesEveryJobAtOnce) {
  dir_.writeFile("beat.lua", "print(cron.timestamp)");
  dir_.writeFile("jobs.json", jobsFile({jobEntry({.name = "beat"})}));
  Process process({"--no-color"}, steppedClock());
  ASSERT_TRUE(waitForRuns("beat", 1)) << testing::PrintToString(messages());
  setOffset(-3600);
  // The runs from before the step are the ones more than half an hour
  // ahead of the next.
  std::optional<std::int64_t> lastBefore;
  std::optional<std::int64_t> firstBack;
  ASSERT_TRUE(pollUntil(
      [&] {
        const std::vector<std::int64_t> runs = stamps("beat");
        for (std::size_t i = 1; i < runs.size(); ++i) {
          if (runs[i] < runs[i - 1] - 1800) {
            lastBefore = runs[i - 1];
            firstBack = runs[i];
            return true;
          }
        }
        return false;
      },
      20s))
      << testing::PrintToString(messages());
  // The job runs again within two seconds of the step on the program's own
  // clock, not an hour later. Where in the second libfaketime's new offset
  // is first read decides whether it is one second or two.
  EXPECT_GE(*firstBack, *lastBefore - 3600 + 1)
      << testing::PrintToString(messages());
  EXPECT_LE(*firstBack, *lastBefore - 3600 + 2)
      << testing::PrintToString(messages());
  EXPECT_THAT(
      messages(),
      Contains("WARN Clock moved back by 3600 s; rescheduled 1 job(s)"));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
}

TEST_F(SchedulerClock, StepForwardRunsEachOverdueJobOnce) {
  for (const char* name : {"hourly", "minute", "beat"}) {
    dir_.writeFile(std::string(name) + ".lua", "print(cron.timestamp)");
  }
  // The every-second job wakes the loop each second: libfaketime's steps
  // reach no kernel notice, so the loop sees them at its next wake-up.
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry({.name = "hourly", .cron = "0 0 * * * *"}),
                           jobEntry({.name = "minute", .cron = "0 * * * * *"}),
                           jobEntry({.name = "beat"})}));
  Process process({"--no-color"}, steppedClock());
  ASSERT_TRUE(waitForRuns("beat", 1)) << testing::PrintToString(messages());
  const std::int64_t jumped = realNow() + 7200;
  setOffset(7200);
  const std::size_t beatsBefore = stamps("beat").size();
  // Two more passes after the one that ran the overdue jobs.
  ASSERT_TRUE(pollUntil(
      [&] {
        return offMark(stamps("hourly"), jumped, 3600) >= 1 &&
               stamps("beat").size() >= beatsBefore + 3;
      },
      20s))
      << testing::PrintToString(messages());
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);

  EXPECT_EQ(offMark(stamps("hourly"), jumped, 3600), 1u);
  // The jump keeps the second of the minute, so one pass in sixty after
  // it falls on the minute mark, and the folded run is the mark's run.
  const std::vector<std::int64_t> minute = stamps("minute");
  const auto sinceJump =
      std::count_if(minute.begin(), minute.end(),
                    [&](std::int64_t at) { return at >= jumped; });
  EXPECT_GE(sinceJump, 1);
  EXPECT_LE(offMark(minute, jumped, 60), 1u);
  const std::vector<std::string> log = messages();
  EXPECT_THAT(log, Contains("WARN Clock jumped forward by 7200 s"));
  // Two hour marks and about 120 minute marks lie in the two hours.
  EXPECT_THAT(log, Contains(ContainsRegex(
                       "^WARN Job 'hourly' was late by [0-9]+ s; 2 run\\(s\\) "
                       "folded into one$")));
  EXPECT_THAT(log, Contains(ContainsRegex("^WARN Job 'minute' was late by "
                                          "[0-9]+ s; 12[01] run\\(s\\) folded "
                                          "into one$")));
}

TEST_F(SchedulerClock, JobInTokyoRunsAtNineThereFromAUtcScheduler) {
  dir_.writeFile("tokyo.lua",
                 "print(os.date('!%Y-%m-%d %H:%M:%S', cron.timestamp),"
                 " os.date('!%H:%M:%S'))");
  dir_.writeFile(
      "jobs.json",
      jobsFile({jobEntry({.name = "tokyo",
                          .cron = "0 0 9 * * *",
                          .extra = R"(, "timezone": "Asia/Tokyo")"})}));
  RunOptions options = fakeClock();
  options.env["FAKETIME"] = "@2026-12-23 23:59:57";
  Process process({"--no-color"}, options);
  ASSERT_TRUE(pollUntil(
      [&] {
        for (const std::string& line : messages()) {
          if (line.starts_with("INFO [tokyo] ")) return true;
        }
        return false;
      },
      20s))
      << testing::PrintToString(messages());
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  EXPECT_THAT(messages(),
              Contains("INFO [tokyo] 2026-12-24 00:00:00\t00:00:00"));
}

// Across the autumn change in New York, on a clock 300 times faster: a job
// every five minutes goes on through the repeated hour, every 300 real
// seconds (01:50 and 01:55 EDT, 01:00 and 01:05 EST). scripts/
// measure_autumn.py counts an every-second job through the whole hour.
TEST_F(SchedulerClock, EveryFiveMinutesIntoTheRepeatedHour) {
  dir_.writeFile("five.lua", "print(cron.timestamp)");
  dir_.writeFile(
      "jobs.json",
      jobsFile({jobEntry({.name = "five", .cron = "0 */5 * * * *"})}));
  RunOptions options = fakeClock();
  options.env["TZ"] = "America/New_York";
  // Four minutes ahead of the first due time, 0.8 real seconds: a start
  // slowed by a busy machine must not miss it.
  options.env["FAKETIME"] = "@2026-11-01 01:46:00 x300";
  const std::int64_t oneEdt = 1'793'509'200;  // 01:00:00 EDT
  const std::int64_t first = oneEdt + 3000;   // 01:50:00 EDT
  const std::int64_t end = oneEdt + 4200;     // 01:10:00 EST
  Process process({"--no-color"}, options);
  ASSERT_TRUE(pollUntil(
      [&] {
        const std::vector<std::int64_t> runs = stamps("five");
        return !runs.empty() && runs.back() >= end;
      },
      60s))
      << testing::PrintToString(messages());
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  std::vector<std::int64_t> inside;
  for (std::int64_t at : stamps("five")) {
    if (at >= first && at < end) inside.push_back(at);
  }
  // A real millisecond is 0.3 s here: a start may show a few seconds past
  // its due time on a busy machine (3 s were seen at a load of 17).
  ASSERT_EQ(inside.size(), 4u) << testing::PrintToString(inside);
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const std::int64_t due = first + 300 * static_cast<std::int64_t>(i);
    EXPECT_GE(inside[i], due);
    EXPECT_LE(inside[i], due + 5);
  }
}

// On the real clock: time() lags the precise clock by a few milliseconds,
// and a run must not start before it shows the due second.
TEST(SchedulerSecond, OsTimeAndOsDateAgreeWithTheTimestamp) {
  TempDir dir;
  dir.writeFile("beat.lua",
                "print('same', os.time() == cron.timestamp,"
                " os.date('%S') == os.date('%S', cron.timestamp))");
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "beat"})}));
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}};
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.outputFd = out;
  Process process({"--no-color"}, options);
  ::close(out);
  const fs::path log = dir.path() / "logs" / "tickwork.log";
  std::vector<std::string> runs;
  const auto collect = [&] {
    runs.clear();
    if (!fs::exists(log)) return false;
    for (const std::string& line :
         testutil::fileMessages(testutil::readFile(log))) {
      if (line.starts_with("INFO [beat] same")) runs.push_back(line);
    }
    return runs.size() >= 3;
  };
  ASSERT_TRUE(pollUntil(collect, 20s));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  collect();
  for (const std::string& run : runs) {
    EXPECT_EQ(run, "INFO [beat] same\ttrue\ttrue");
  }
}

}  // namespace
