// Scheduler mode as a user meets it: on a terminal, stopped by a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

struct WaitCase {
  const char* label;
  const char* script;
  const char* done;  // logged once the wait is over
};

// The stop signal arrives while the script waits; the wait goes on to its
// end undisturbed, with all its data, and the stop follows.
TEST(SchedulerMode, CtrlCWhileAScriptWaitsLetsTheWaitFinish) {
  const WaitCase cases[] = {
      {"os.execute",
       "print('waiting') print(os.execute('sleep 1; echo command done'))",
       "[tick] true\texit\t0"},
      {"io.popen read",
       "print('waiting')\n"
       "local p = io.popen('sleep 1; seq 1 5')\n"
       "local all = p:read('a')\n"
       "print('read', #all, (all:gsub('\\n', ',')), p:close())",
       "[tick] read\t10\t1,2,3,4,5,\ttrue\texit\t0"},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    writeTickJob(dir, c.script);
    PtyProcess process({"--stop-timeout", "20"}, inDir(dir));
    ASSERT_TRUE(process.waitFor("[tick] waiting", 20s)) << process.output();
    process.sendSignal(SIGINT);
    EXPECT_EQ(process.wait(20s), 0) << process.output();
    const std::string& out = process.output();
    const auto done = out.find(c.done);
    const auto finished = out.find("Job 'tick' finished in ");
    const auto stopped = out.find("Scheduler stopped\r\n");
    ASSERT_NE(done, std::string::npos) << out;
    ASSERT_NE(finished, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(done, finished);
    EXPECT_LT(finished, stopped);
    EXPECT_EQ(count(out, "Starting job 'tick'"), 0u);  // not at Info
    EXPECT_EQ(count(out, "[tick] waiting"), 1u);       // no run after the stop
  }
}

// Plain Lua that never waits, in the run itself or in a coroutine it
// resumes or wraps, is cut short when the grace runs out.
TEST(SchedulerMode, AStopCutsShortPlainLuaAfterTheGrace) {
  const char* scripts[] = {
      "print('spinning') while true do end",
      ("print('spinning')\n"
       "coroutine.resume(coroutine.create(function() while true do end end))"),
      "print('spinning') coroutine.wrap(function() while true do end end)()",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    TempDir dir;
    writeTickJob(dir, script);
    PtyProcess process({"--stop-timeout", "0.3"}, inDir(dir));
    ASSERT_TRUE(process.waitFor("[tick] spinning", 20s)) << process.output();
    process.sendSignal(SIGINT);
    EXPECT_EQ(process.wait(10s), 0) << process.output();
    EXPECT_THAT(process.output(),
                HasSubstr("Job 'tick' failed: cut short at a stop"));
  }
}

TEST(SchedulerMode, ASecondCtrlCCutsShortAtOnce) {
  TempDir dir;
  writeTickJob(dir, "print('spinning') while true do end");
  PtyProcess process({}, inDir(dir));
  ASSERT_TRUE(process.waitFor("[tick] spinning", 20s)) << process.output();
  process.sendSignal(SIGINT);
  // Two signals of one kind that arrive before the first is handled merge
  // into one; a person at the keyboard is never that quick.
  process.waitFor("not printed", 200ms);
  process.sendSignal(SIGINT);
  EXPECT_EQ(process.wait(10s), 0) << process.output();
  EXPECT_THAT(process.output(),
              HasSubstr("Job 'tick' failed: cut short at a stop"));
  EXPECT_THAT(process.output(),
              HasSubstr("Scheduler stopped (1 run(s) cut short)"));
}

// A C function cannot be interrupted: two stop signals wait for it, and a
// third ends the process at once, saying so in the log it leaves behind.
TEST(SchedulerMode, AThirdStopSignalEndsAtOnce) {
  TempDir dir;
  // Minutes of backtracking inside string.find.
  writeTickJob(dir,
               "print('searching')\n"
               "string.find(string.rep('a', 800), '.-.-.-b')");
  PtyProcess process({}, inDir(dir));
  ASSERT_TRUE(process.waitFor("[tick] searching", 20s)) << process.output();
  // Three signals of different kinds, which cannot merge into one.
  process.sendSignal(SIGINT);
  process.sendSignal(SIGTERM);
  process.sendSignal(SIGHUP);
  EXPECT_EQ(process.wait(10s), 1) << process.output();
  EXPECT_THAT(process.output(),
              HasSubstr("Stopping at once: 1 run(s) abandoned"));
  std::ifstream log(dir.path() / "logs" / "tickwork.log");
  const std::string logged{std::istreambuf_iterator<char>(log), {}};
  EXPECT_THAT(logged, HasSubstr("Stopping at once: 1 run(s) abandoned"));
}

// A command that ignores SIGTERM is killed once the grace and the delay
// after SIGTERM have passed; none of its group is left behind.
TEST(SchedulerMode, ACommandThatIgnoresSigtermIsKilled) {
  TempDir dir;
  writeTickJob(dir,
               "os.execute([[trap '' TERM; echo $$ > shell.pid;"
               " sleep 60 & echo $! > sleep.pid; echo ready; wait]])");
  PtyProcess process({"--stop-timeout", "0"}, inDir(dir));
  // The command's output is logged: both numbers are written by then.
  ASSERT_TRUE(process.waitFor("[tick] ready", 20s)) << process.output();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0) << process.output();
  EXPECT_THAT(process.output(),
              HasSubstr("Job 'tick' failed: cut short at a stop"));
  for (const char* file : {"shell.pid", "sleep.pid"}) {
    SCOPED_TRACE(file);
    const std::string stat =
        "/proc/" + std::to_string(std::stoi(dir.readFile(file))) + "/stat";
    // Gone, or a zombie for its new parent to reap; SIGKILL takes a moment
    // to end a process that is not ours.
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      std::ifstream in(stat);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      ended = !in.is_open() || text.empty() ||
              text.find(") Z ") != std::string::npos;
      if (!ended) process.waitFor("never printed", 20ms);
    }
    EXPECT_TRUE(ended);
  }
}

// Started under nohup, the program keeps the hang-up ignored; the other
// stop signals still work.
TEST(SchedulerMode, HangUpStaysIgnoredUnderNohup) {
  TempDir dir;
  writeTickJob(dir, "ticks = (ticks or 0) + 1 print('tick', ticks)");
  RunOptions options = inDir(dir);
  options.ignoreHangUp = true;
  PtyProcess process({}, options);
  ASSERT_TRUE(process.waitFor("[tick] tick\t1", 20s)) << process.output();
  process.sendSignal(SIGHUP);
  EXPECT_TRUE(process.waitFor("[tick] tick\t3", 20s)) << process.output();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0) << process.output();
}

// A job blocked on a command holds up nobody: an every-second job runs
// on, beside it.
TEST(SchedulerMode, AJobInACommandHoldsUpNoOther) {
  TempDir dir;
  dir.writeFile("block.lua", "print('blocking') os.execute('sleep 3')");
  dir.writeFile("beat.lua", "beats = (beats or 0) + 1 print('beat', beats)");
  dir.writeFile("jobs.json", R"({"jobs": [
    {"name": "block", "cron": "* * * * * *", "script": "block.lua"},
    {"name": "beat", "cron": "* * * * * *", "script": "beat.lua"}]})");
  PtyProcess process({}, inDir(dir));
  ASSERT_TRUE(process.waitFor("[block] blocking", 20s)) << process.output();
  const auto blocked = process.output().find("[block] blocking");
  ASSERT_TRUE(process.waitFor("Job 'block' finished in ", 20s));
  process.sendSignal(SIGINT);
  EXPECT_EQ(process.wait(10s), 0) << process.output();
  const std::string& out = process.output();
  const auto finished = out.find("Job 'block' finished in ");
  // Two more beats while the command ran, and a skip warning for block.
  std::size_t beats = 0;
  for (auto at = out.find("[beat] beat", blocked); at < finished;
       at = out.find("[beat] beat", at + 1)) {
    ++beats;
  }
  EXPECT_GE(beats, 2u) << out;
  EXPECT_THAT(out, HasSubstr("Job 'block' is still running; skipped the run "
                             "due at "));
}

}  // namespace

namespace {

// Two jobs whose runs go on at the same time, each with its own "env" and
// "cwd": each run and its commands see only their own, and the folder is
// taken against the jobs file's folder, not tickwork's.
TEST(SchedulerMode, ConcurrentRunsEachSeeTheirOwnEnvAndFolder) {
  TempDir dir;
  // Each run waits until the other has started, so that both are going
  // at once when they read their variables and start their command.
  dir.writeFile("side.lua", R"(
local me = cron.name
local other = me == "left" and "right" or "left"
if io.open(me .. ".done") then return end
io.open(me .. ".started", "w"):close()
for _ = 1, 1000 do
  if io.open(other .. ".started") then break end
  cron.sleep(0.01)
end
os.execute('pwd > seen.txt; echo "$SIDE,$ONLY_LEFT,$ONLY_RIGHT" >> seen.txt')
local seen = io.open(me .. ".getenv", "w")
seen:write(os.getenv("SIDE"), ",", tostring(os.getenv("ONLY_LEFT")), ",",
           tostring(os.getenv("ONLY_RIGHT")), ",",
           tostring(os.getenv("HOME") ~= nil))
seen:close()
io.open(me .. ".done", "w"):close()
)");
  std::filesystem::create_directories(dir.path() / "conf/left-side");
  std::filesystem::create_directories(dir.path() / "conf/right-side");
  dir.writeFile(
      "conf/jobs.json",
      testutil::jobsFile({testutil::jobEntry({.name = "left",
                                              .script = "side.lua",
                                              .extra = R"(, "cwd": "left-side",
                     "env": {"SIDE": "left", "ONLY_LEFT": "1"})"}),
                          testutil::jobEntry({.name = "right",
                                              .script = "side.lua",
                                              .extra = R"(, "cwd": "right-side",
                     "env": {"SIDE": "right", "ONLY_RIGHT": "1"})"})}));
  RunOptions options = inDir(dir);
  options.env["SIDE"] = "tickwork";  // the job's value replaces it
  options.env["ONLY_LEFT"] = std::nullopt;
  options.env["ONLY_RIGHT"] = std::nullopt;
  testutil::Process process({"-cconf/jobs.json", "--no-ledger"}, options);
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        return std::filesystem::exists(dir.path() / "left.done") &&
               std::filesystem::exists(dir.path() / "right.done");
      },
      20s));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
  const std::string root = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(dir.readFile("conf/left-side/seen.txt"),
            root + "/conf/left-side\nleft,1,\n");
  EXPECT_EQ(dir.readFile("conf/right-side/seen.txt"),
            root + "/conf/right-side\nright,,1\n");
  EXPECT_EQ(dir.readFile("left.getenv"), "left,1,nil,true");
  EXPECT_EQ(dir.readFile("right.getenv"), "right,nil,1,true");
}

// Under JSON and the journal, standard output and standard error carry log
// lines only, also for failures with tracebacks and a stop.
TEST(SchedulerMode, MachineFormatsCarryNothingButLogLines) {
  struct Case {
    const char* format;
    std::function<bool(const std::string& line)> isLogLine;
  };
  const Case cases[] = {
      {"json",
       [](const std::string& line) {
         const nlohmann::json value =
             nlohmann::json::parse(line, nullptr, false);
         return value.is_object() && value.contains("level") &&
                value.contains("message");
       }},
      {"journal",
       [](const std::string& line) {
         return line.size() >= 3 && line[0] == '<' && line[1] >= '0' &&
                line[1] <= '7' && line[2] == '>';
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    dir.writeFile("tick.lua", "io.write('tick\\n') io.stderr:write('x')");
    dir.writeFile("fails.lua", "error('boom')");
    dir.writeFile(
        "jobs.json",
        testutil::jobsFile(
            {testutil::jobEntry({.name = "tick"}),
             testutil::jobEntry(
                 {.name = "fails",
                  .extra = R"(, "retry": {"count": 1, "delay": 0.2})"})}));
    RunOptions options = inDir(dir);
    const std::filesystem::path outPath = dir.path() / "console.txt";
    const int out =
        ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    options.outputFd = out;
    testutil::Process process({"--log-format", c.format}, options);
    ::close(out);
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return count(testutil::readFile(outPath), "attempt 2 of 2") >= 1 &&
                 count(testutil::readFile(outPath), "[tick] tick") >= 2;
        },
        20s))
        << testutil::readFile(outPath);
    process.sendSignal(SIGTERM);
    ASSERT_EQ(process.wait(20s), 0);
    const std::string console = testutil::readFile(outPath);
    std::istringstream in(console);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_TRUE(c.isLogLine(line)) << line;
    }
    EXPECT_GT(lines, 5u);
    EXPECT_THAT(console, HasSubstr("Scheduler stopped"));
  }
  // --list and --validate print their documents there instead of tables.
  TempDir dir;
  dir.writeFile("tick.lua", "");
  dir.writeFile("jobs.json",
                testutil::jobsFile({testutil::jobEntry({.name = "tick"})}));
  for (const char* mode : {"--list", "--validate"}) {
    SCOPED_TRACE(mode);
    const testutil::RunResult result =
        testutil::runTickwork({mode, "--log-format", "json"}, inDir(dir));
    EXPECT_EQ(result.status, 0) << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document["jobs"][0]["name"], "tick");
  }
}

}  // namespace
