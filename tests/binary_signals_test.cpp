// Signals other than the stop signals, sent to a running scheduler: SIGUSR2
// reopens the log file; timer signals and SIGPIPE end nothing, and the
// commands that jobs start still get every signal's default action.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

RunOptions inDir(const TempDir& dir, const testutil::NullOutput& quiet) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}};
  options.outputFd = quiet.fd();
  return options;
}

bool exists(const TempDir& dir, const char* name) {
  std::error_code missing;
  return std::filesystem::exists(dir.path() / name, missing);
}

std::vector<long> numbersIn(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream in(text);
  for (long n = 0; in >> n;) numbers.push_back(n);
  return numbers;
}

// 100 each of SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGPIPE while an
// every-second job and a job in a command run: the scheduler goes on, every
// due second still runs, and a command sees no signal ignored.
TEST(StraySignals, EndNothingAndLoseNoRun) {
  TempDir dir;
  dir.writeFile("tick.lua",
                "local f = assert(io.open('ticks.txt', 'a'))\n"
                "f:write(cron.timestamp, '\\n') f:close()\n");
  dir.writeFile("cmd.lua",
                "os.execute('exec grep SigIgn /proc/self/status')\n"
                "os.execute('sleep 0.3')\n");
  dir.writeFile(
      "jobs.json",
      testutil::jobsFile(
          {testutil::jobEntry({.name = "tick"}),
           testutil::jobEntry({.name = "cmd", .cron = "* * * * * *"})}));
  const testutil::NullOutput quiet;
  Process process({"--no-ledger"}, inDir(dir, quiet));
  const auto ticks = [&] {
    return exists(dir, "ticks.txt") ? numbersIn(dir.readFile("ticks.txt"))
                                    : std::vector<long>{};
  };
  ASSERT_TRUE(testutil::pollUntil([&] { return ticks().size() >= 1; }, 20s));
  // Four rounds of 25 each, one round per run of the tick job, so that the
  // signals reach it at every stage of its turn.
  for (int round = 0; round < 4; ++round) {
    const std::size_t before = ticks().size();
    for (int i = 0; i < 25; ++i) {
      for (int signal : {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE}) {
        ASSERT_EQ(kill(process.pid(), signal), 0);
      }
    }
    ASSERT_TRUE(
        testutil::pollUntil([&] { return ticks().size() > before; }, 20s))
        << "round " << round;
  }
  const std::size_t sent = ticks().size();
  ASSERT_TRUE(
      testutil::pollUntil([&] { return ticks().size() >= sent + 2; }, 20s));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(30s), 0);

  const std::vector<long> seconds = ticks();
  for (std::size_t i = 1; i < seconds.size(); ++i) {
    EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "a run lost after " << i;
  }
  const std::string log = dir.readFile("logs/tickwork.log");
  // Every run's command, the ones started amid the signals included, has
  // no signal ignored. glibc's posix_spawn leaves its own two (32 and 33,
  // below SIGRTMIN) ignored; no program may use them.
  const std::string marker = "[cmd] SigIgn:\t";
  std::size_t commands = 0;
  for (auto at = log.find(marker); at != std::string::npos;
       at = log.find(marker, at + 1)) {
    ++commands;
    const std::uint64_t ignored =
        std::stoull(log.substr(at + marker.size(), 16), nullptr, 16);
    EXPECT_EQ(ignored & ~std::uint64_t{0x180000000}, 0u) << log.substr(at, 40);
  }
  EXPECT_GE(commands, 4u);
  EXPECT_THAT(log, Not(HasSubstr("failed")));
  EXPECT_THAT(log, HasSubstr("Scheduler stopped"));
}

// logrotate moves the file away and sends SIGUSR2: the scheduler opens a
// new file at the path at once, though it has nothing to log.
TEST(StraySignals, SigUsr2ReopensTheLogFile) {
  TempDir dir;
  dir.writeFile("yearly.lua", "");
  dir.writeFile("jobs.json", testutil::jobsFile({testutil::jobEntry(
                                 {.name = "yearly", .cron = "0 0 0 1 1 *"})}));
  const testutil::NullOutput quiet;
  Process process({"--no-ledger"}, inDir(dir, quiet));
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        return exists(dir, "logs/tickwork.log") &&
               dir.readFile("logs/tickwork.log").find("Scheduler running") !=
                   std::string::npos;
      },
      20s));
  std::filesystem::rename(dir.path() / "logs/tickwork.log",
                          dir.path() / "logs/tickwork.log.1");
  ASSERT_EQ(kill(process.pid(), SIGUSR2), 0);
  EXPECT_TRUE(testutil::pollUntil(
      [&] { return exists(dir, "logs/tickwork.log"); }, 20s));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(30s), 0);
  EXPECT_THAT(dir.readFile("logs/tickwork.log"),
              HasSubstr("Scheduler stopped"));
  EXPECT_THAT(dir.readFile("logs/tickwork.log.1"),
              Not(HasSubstr("Scheduler stopped")));
}

}  // namespace
