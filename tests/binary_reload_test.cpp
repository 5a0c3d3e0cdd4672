// Scheduler mode reloaded while it runs, and the service manager's
// handshake, on the built binary: a real process, a real datagram socket.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::NotifySocket;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

using Messages = std::vector<std::string>;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Logs the second it is due at, then waits long enough that a reload
// triggered just after the tick lands while the run is under way.
constexpr const char* kSlowTick =
    "print('tick ' .. cron.timestamp % 60)\n"
    "cron.sleep(1.5)\n";
constexpr const char* kTick = "INFO  [even] tick ";
constexpr const char* kEvenFinished = "INFO  Job 'even' finished in ";

std::string oneJob() {
  return jobsFile({jobEntry({.name = "even", .cron = "*/2 * * * * *"})});
}

// The job above, and a new one that is not due for months.
std::string twoJobs() {
  return jobsFile({jobEntry({.name = "even", .cron = "*/2 * * * * *"}),
                   jobEntry({.name = "other", .cron = "0 0 0 1 1 *"})});
}

std::size_t find(const Messages& messages, std::string_view prefix,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].starts_with(prefix)) return i;
  }
  return kNone;
}

std::size_t count(const Messages& messages, std::string_view prefix,
                  std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].starts_with(prefix)) ++n;
  }
  return n;
}

// The built binary in scheduler mode in `dir`, both output streams in a
// file that the test reads as console messages.
class LiveScheduler {
 public:
  LiveScheduler(
      const TempDir& dir, const std::vector<std::string>& args,
      const std::map<std::string, std::optional<std::string>>& env = {})
      : console_(dir.path() / "console.txt") {
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"TZ", "UTC"},
                   {"NO_COLOR", "1"},
                   {"NOTIFY_SOCKET", std::nullopt},
                   {"WATCHDOG_USEC", std::nullopt}};
    for (const auto& [name, value] : env) options.env[name] = value;
    const int out =
        ::open(console_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + console_.string());
    options.outputFd = out;
    process_ = std::make_unique<Process>(args, options);
    ::close(out);
  }

  Process& process() { return *process_; }
  Messages messages() const {
    return testutil::consoleMessages(testutil::readFile(console_));
  }
  bool waitFor(const std::function<bool(const Messages&)>& done,
               std::chrono::milliseconds timeout = 20s) const {
    return testutil::pollUntil([&] { return done(messages()); }, timeout);
  }
  /// Sends SIGTERM and returns the exit status.
  int stop() {
    process_->sendSignal(SIGTERM);
    return process_->wait(30s);
  }

 private:
  fs::path console_;
  std::unique_ptr<Process> process_;
};

// --- Each way of changing the jobs file ------------------------------------

struct TriggerCase {
  const char* name;
  const char* config;  // the -c argument
  bool watch;
  // Puts `jobs` where `config` finds it, first and on a change.
  void (*write)(const TempDir& dir, const std::string& jobs, bool first);
  bool signal;  // SIGUSR1 after the write
};

// Names the case where gtest would print its bytes.
void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }

void writeInPlace(const TempDir& dir, const std::string& jobs, bool) {
  dir.writeFile("jobs.json", jobs);
}

// An editor's save: a new file, renamed over the old one.
void renameOver(const TempDir& dir, const std::string& jobs, bool first) {
  if (first) {
    dir.writeFile("jobs.json", jobs);
    return;
  }
  dir.writeFile("jobs.json.new", jobs);
  fs::rename(dir.path() / "jobs.json.new", dir.path() / "jobs.json");
}

// What container platforms do to a mounted configuration: conf/jobs.json
// -> ..data/jobs.json, and ..data -> a folder of this version, swapped by
// renaming a new link over it.
void swapDataLink(const TempDir& dir, const std::string& jobs, bool first) {
  const fs::path conf = dir.path() / "conf";
  const std::string version = first ? "..v1" : "..v2";
  dir.writeFile(fs::path("conf") / version / "jobs.json", jobs);
  if (first) {
    fs::create_symlink(version, conf / "..data");
    fs::create_symlink("..data/jobs.json", conf / "jobs.json");
    return;
  }
  fs::create_symlink(version, conf / "..data_tmp");
  fs::rename(conf / "..data_tmp", conf / "..data");
}

const TriggerCase kTriggers[] = {
    {.name = "Sigusr1",
     .config = "jobs.json",
     .watch = false,
     .write = writeInPlace,
     .signal = true},
    {.name = "InPlaceWrite",
     .config = "jobs.json",
     .watch = true,
     .write = writeInPlace,
     .signal = false},
    {.name = "RenameOver",
     .config = "jobs.json",
     .watch = true,
     .write = renameOver,
     .signal = false},
    {.name = "SwappedDataLink",
     .config = "conf/jobs.json",
     .watch = true,
     .write = swapDataLink,
     .signal = false},
};

class BinaryReload : public testing::TestWithParam<TriggerCase> {};

TEST_P(BinaryReload, ReloadsOnceAndKeepsTheRunningJob) {
  const TriggerCase& c = GetParam();
  TempDir dir;
  dir.writeFile("even.lua", kSlowTick);
  dir.writeFile("other.lua", "");
  c.write(dir, oneJob(), true);
  std::vector<std::string> args = {"--no-color", "-c", c.config};
  if (!c.watch) args.push_back("--no-watch");
  LiveScheduler live(dir, args);

  ASSERT_TRUE(live.waitFor([](const Messages& m) {
    return find(m, kTick) != kNone;
  })) << testutil::readFile(dir.path() / "console.txt");
  c.write(dir, twoJobs(), false);
  if (c.signal) live.process().sendSignal(SIGUSR1);

  const std::string reloaded = std::string("INFO  Reloaded ") + c.config +
                               ": 2 job(s) (1 added, 0 removed, 0 changed)";
  // The next tick after the reload: a second reload of the same change
  // would have come by then (it is due within the settle time).
  const bool tickedAfter = live.waitFor([&](const Messages& m) {
    const std::size_t at = find(m, reloaded);
    return at != kNone && find(m, kTick, at) != kNone;
  });
  EXPECT_EQ(live.stop(), 0);
  const Messages m = live.messages();
  ASSERT_TRUE(tickedAfter) << testing::PrintToString(m);

  EXPECT_EQ(count(m, "INFO  Reloaded "), 1u);
  EXPECT_EQ(count(m, "ERROR"), 0u);
  EXPECT_EQ(count(m, "WARN"), 0u);
  // The run under way at the reload goes on and finishes after it.
  const std::size_t at = find(m, reloaded);
  std::size_t lastTick = kNone;
  for (std::size_t i = 0; i < at; ++i) {
    if (m[i].starts_with(kTick)) lastTick = i;
  }
  ASSERT_NE(lastTick, kNone);
  EXPECT_EQ(find(m, kEvenFinished, lastTick), find(m, kEvenFinished, at))
      << "the run finished before the reload";
  EXPECT_LT(find(m, kEvenFinished, at), find(m, kTick, at));
  // The job kept its schedule: a tick every two seconds, none lost or
  // doubled across the reload.
  std::vector<int> seconds;
  for (const std::string& line : m) {
    if (line.starts_with(kTick)) {
      seconds.push_back(std::stoi(line.substr(std::string_view(kTick).size())));
    }
  }
  ASSERT_GE(seconds.size(), 2u);
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "tick " << i);
    EXPECT_EQ(seconds[i] % 2, 0);
    if (i > 0) {
      EXPECT_EQ((seconds[i] - seconds[i - 1] + 60) % 60, 2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Triggers, BinaryReload, testing::ValuesIn(kTriggers),
                         [](const testing::TestParamInfo<TriggerCase>& param) {
                           return std::string(param.param.name);
                         });

// --- What a reload keeps and drops -----------------------------------------

TEST(BinaryReloadFile, ABrokenFileKeepsTheOldJobs) {
  TempDir dir;
  dir.writeFile("even.lua", "print('tick ' .. cron.timestamp % 60)\n");
  dir.writeFile("jobs.json", oneJob());
  LiveScheduler live(dir, {"--no-color"});
  ASSERT_TRUE(
      live.waitFor([](const Messages& m) { return find(m, kTick) != kNone; }));

  dir.writeFile("jobs.json", "{ not json");
  const std::string failed =
      "ERROR Reload failed, keeping the previous jobs: Invalid JSON in "
      "jobs.json: ";
  const bool wentOn = live.waitFor([&](const Messages& m) {
    const std::size_t at = find(m, failed);
    return at != kNone && count(m, kEvenFinished, at) >= 2;
  });
  EXPECT_EQ(live.stop(), 0);
  const Messages m = live.messages();
  EXPECT_TRUE(wentOn) << testing::PrintToString(m);
  EXPECT_EQ(count(m, failed), 1u);
  EXPECT_EQ(count(m, "INFO  Reloaded "), 0u);
}

TEST(BinaryReloadFile, ARemovedJobsRunFinishesAndStartsNoMore) {
  TempDir dir;
  dir.writeFile("beat.lua", "");
  dir.writeFile("slow.lua",
                "print('started')\ncron.sleep(1.5)\nprint('done')\n");
  const std::string beat = jobEntry({.name = "beat"});
  dir.writeFile(
      "jobs.json",
      jobsFile({beat, jobEntry({.name = "slow", .cron = "*/2 * * * * *"})}));
  LiveScheduler live(dir, {"--no-color"});
  ASSERT_TRUE(live.waitFor([](const Messages& m) {
    return find(m, "INFO  [slow] started") != kNone;
  }));

  dir.writeFile("jobs.json", jobsFile({beat}));
  const std::string reloaded =
      "INFO  Reloaded jobs.json: 1 job(s) (0 added, 1 removed, 0 changed)";
  // Three beats after the reload: the removed job was due again by then.
  const bool beatOn = live.waitFor([&](const Messages& m) {
    const std::size_t at = find(m, reloaded);
    return at != kNone && count(m, "INFO  Job 'beat' finished in ", at) >= 3;
  });
  EXPECT_EQ(live.stop(), 0);
  const Messages m = live.messages();
  ASSERT_TRUE(beatOn) << testing::PrintToString(m);
  const std::size_t at = find(m, reloaded);
  EXPECT_NE(find(m, "INFO  [slow] done", at), kNone);
  EXPECT_NE(find(m, "INFO  Job 'slow' finished in ", at), kNone);
  EXPECT_EQ(count(m, "INFO  [slow] started"), 1u);
  EXPECT_EQ(count(m, "ERROR"), 0u);
}

// --- The service manager ---------------------------------------------------

TEST(BinaryServiceManager, HearsStartReloadsAndStopInOrder) {
  NotifySocket socket;
  TempDir dir;
  dir.writeFile("even.lua", kSlowTick);
  dir.writeFile("other.lua", "");
  dir.writeFile("jobs.json", oneJob());
  LiveScheduler live(dir, {"--no-color", "--no-watch"},
                     {{"NOTIFY_SOCKET", socket.path()}});

  EXPECT_EQ(socket.receive(20s),
            "READY=1\nSTATUS=Scheduler running with 1 job(s)");
  // Ready once the scheduler runs: its start lines are out already.
  const Messages atReady = live.messages();
  EXPECT_NE(find(atReady, "INFO  Scheduler running, press Ctrl+C to stop"),
            kNone);
  EXPECT_NE(find(atReady, "INFO  Scheduler started with 1 job(s)"), kNone);

  dir.writeFile("jobs.json", twoJobs());
  live.process().sendSignal(SIGUSR1);
  EXPECT_THAT(socket.receive(10s).value_or(""),
              StartsWith("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(socket.receive(10s),
            "READY=1\nSTATUS=Reloaded jobs.json: 2 job(s) (1 added, 0 "
            "removed, 0 changed)");

  // A failed reload leaves the reloading state too.
  dir.writeFile("jobs.json", "[");
  live.process().sendSignal(SIGUSR1);
  EXPECT_THAT(socket.receive(10s).value_or(""),
              StartsWith("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_THAT(socket.receive(10s).value_or(""),
              StartsWith("READY=1\nSTATUS=Reload failed, keeping the previous "
                         "jobs: Invalid JSON in jobs.json: "));

  // Stopping is told at the stop signal, while a run still has its grace.
  const std::size_t ticks = count(live.messages(), kTick);
  ASSERT_TRUE(
      live.waitFor([&](const Messages& m) { return count(m, kTick) > ticks; }));
  live.process().sendSignal(SIGTERM);
  EXPECT_EQ(socket.receive(10s), "STOPPING=1");
  EXPECT_EQ(find(live.messages(), "INFO  Scheduler stopped"), kNone);
  EXPECT_EQ(live.process().wait(30s), 0);
  EXPECT_NE(find(live.messages(), "INFO  Scheduler stopped"), kNone);
  EXPECT_EQ(socket.receive(0ms), std::nullopt);
}

TEST(BinaryServiceManager, FeedsTheWatchdogAtHalfItsInterval) {
  NotifySocket socket;
  TempDir dir;
  dir.writeFile("other.lua", "");
  dir.writeFile("jobs.json",
                jobsFile({jobEntry({.name = "other", .cron = "0 0 0 1 1 *"})}));
  // 200 ms: a ping every 100 ms.
  LiveScheduler live(
      dir, {"--no-color"},
      {{"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", "200000"}});
  EXPECT_THAT(socket.receive(20s).value_or(""), StartsWith("READY=1\n"));

  constexpr int kPings = 5;
  std::optional<std::chrono::steady_clock::time_point> first;
  std::chrono::steady_clock::duration span{};
  int pings = 0;
  while (pings < kPings) {
    const std::optional<std::string> message = socket.receive(10s);
    if (!message) break;
    EXPECT_EQ(*message, "WATCHDOG=1");
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    span = now - *first;
    ++pings;
  }
  EXPECT_EQ(live.stop(), 0);
  EXPECT_EQ(pings, kPings);
  // Timers never fire early, so the pings cannot come closer than their
  // interval: a flood would.
  EXPECT_GE(span, (kPings - 1) * 100ms - 20ms);
}

}  // namespace
