// Scheduler mode as a user meets it: on a terminal, stopped by a signal.
#include <signal.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testutil::PtyProcess;
using testutil::RunOptions;
using testutil::TempDir;

RunOptions inDir(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"TERM", "xterm"}, {"NO_COLOR", std::nullopt}};
  return options;
}

void writeTickJob(const TempDir& dir, const std::string& script) {
  dir.writeFile("tick.lua", script);
  dir.writeFile("jobs.json",
                testutil::jobsFile({testutil::jobEntry({.name = "tick"})}));
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct SignalCase {
  int signal;
  const char* name;
};

TEST(SchedulerMode, EachStopSignalEndsTheLoopCleanly) {
  const SignalCase cases[] = {{SIGINT, "SIGINT"},
                              {SIGTERM, "SIGTERM"},
                              {SIGHUP, "SIGHUP"},
                              {SIGQUIT, "SIGQUIT"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTickJob(dir, "ticks = (ticks or 0) + 1\nprint('tick', ticks)");
    PtyProcess process({}, inDir(dir));
    ASSERT_TRUE(process.waitFor("Scheduler running, press Ctrl+C to stop", 20s))
        << process.output();
    ASSERT_TRUE(process.waitFor("Job 'tick' finished in ", 20s))
        << process.output();
    process.sendSignal(c.signal);
    EXPECT_EQ(process.wait(10s), 0) << process.output();
    EXPECT_THAT(process.output(), HasSubstr("Scheduler stopped"));
    EXPECT_THAT(dir.readFile("logs/tickwork.log"),
                HasSubstr("[INFO ] Scheduler stopped\n"));
  }
}

TEST(SchedulerMode, PrintsTheSettingsTable) {
  TempDir dir;
  writeTickJob(dir, "");
  PtyProcess process({"--no-color"}, inDir(dir));
  ASSERT_TRUE(process.waitFor("Scheduler running", 20s)) << process.output();
  process.sendSignal(SIGINT);
  EXPECT_EQ(process.wait(10s), 0);
  const std::string& out = process.output();
  // The terminal turns line feeds into CR LF.
  EXPECT_THAT(out, HasSubstr("│ Setting       │ Value               │\r\n"));
  EXPECT_THAT(out, HasSubstr("│ Configuration │ jobs.json           │\r\n"));
  EXPECT_THAT(out, HasSubstr("│ Log file      │ logs/tickwork.log   │\r\n"));
  EXPECT_THAT(out, HasSubstr("│ Jobs          │ 1                   │\r\n"));
  EXPECT_THAT(
      out, testing::ContainsRegex("│ Next run      │ 20[0-9-]+ [0-9:]+ │\r\n"));
  EXPECT_THAT(out, HasSubstr("Scheduler started with 1 job(s)"));
}

TEST(SchedulerMode, NoEnabledJobsStillStarts) {
  TempDir dir;
  dir.writeFile("jobs.json",
                testutil::jobsFile({testutil::jobEntry(
                    {.name = "off", .script = "x.lua", .enabled = false})}));
  PtyProcess process({}, inDir(dir));
  ASSERT_TRUE(process.waitFor("Scheduler running", 20s)) << process.output();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
  EXPECT_THAT(process.output(),
              HasSubstr("│ Next run      │ no enabled jobs   │"));
}

TEST(SchedulerMode, SignalDuringAScriptLetsItFinish) {
  TempDir dir;
  // Busy for a second and a half of processor time, then reports.
  writeTickJob(dir,
               "local start = os.clock()\n"
               "while os.clock() - start < 1.5 do end\n"
               "print('slow run done')");
  PtyProcess process({"--log-level", "debug"}, inDir(dir));
  ASSERT_TRUE(process.waitFor("Starting job 'tick'", 20s)) << process.output();
  process.sendSignal(SIGINT);
  EXPECT_EQ(process.wait(20s), 0) << process.output();
  const std::string& out = process.output();
  const auto done = out.find("[tick] slow run done");
  const auto finished = out.find("Job 'tick' finished in ");
  const auto stopped = out.find("Scheduler stopped");
  ASSERT_NE(done, std::string::npos) << out;
  ASSERT_NE(finished, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(done, finished);
  EXPECT_LT(finished, stopped);
  EXPECT_EQ(count(out, "Starting job 'tick'"), 1u);  // no pass after the stop
}

}  // namespace
