// What the commands of scheduled jobs leave behind: orphans reaped (as PID 1
// of a container and as a plain process), and every descendant ended at a
// time limit or a stop, those in a session of their own included.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

struct ProcInfo {
  pid_t parent = 0;
  char state = '?';
  std::string commandLine;  // arguments joined by spaces
};

// With read(): a process that ends meanwhile fails the read, which a
// stream would throw for.
std::string readWhole(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// Every process of the machine, as /proc shows it now (from outside any
// namespace the test makes, with the numbers of ours).
std::map<pid_t, ProcInfo> processTable() {
  std::map<pid_t, ProcInfo> table;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    const std::string stat = readWhole("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    ProcInfo info;
    info.state = stat[close + 2];
    info.parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    info.commandLine = readWhole("/proc/" + name + "/cmdline");
    for (char& c : info.commandLine) {
      if (c == '\0') c = ' ';
    }
    table[static_cast<pid_t>(std::stoi(name))] = info;
  }
  closedir(dir);
  return table;
}

std::vector<pid_t> descendants(const std::map<pid_t, ProcInfo>& table,
                               pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, info] : table) {
      if (info.parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// The scheduler itself: the process, or the one its launcher started.
pid_t schedulerPid(const Process& process, bool launched) {
  if (!launched) return process.pid();
  pid_t found = 0;
  testutil::pollUntil(
      [&] {
        const auto table = processTable();
        for (const pid_t pid : descendants(table, process.pid())) {
          if (table.at(pid).commandLine.find("tickwork") != std::string::npos &&
              table.at(pid).parent == process.pid()) {
            found = pid;
          }
        }
        return found != 0;
      },
      10s);
  return found;
}

// Output to /dev/null: a hundred runs say a lot.
RunOptions inDir(const TempDir& dir, const testutil::NullOutput& quiet) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}};
  options.outputFd = quiet.fd();
  return options;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct Launch {
  const char* name;
  std::vector<std::string> launcher;
};

const Launch kLaunches[] = {
    {"a plain process", {}},
    {"PID 1 of a PID namespace",
     {"unshare", "--pid", "--fork", "--mount-proc"}},
};

bool canUnshare() {
  return testutil::runProgram("unshare",
                              {"--pid", "--fork", "--mount-proc", "true"})
             .status == 0;
}

// 20 every-second jobs, each backgrounding a command in 5 of its runs: 100
// runs leave an orphan each, and none may stay a zombie.
TEST(Children, OrphansOfBackgroundCommandsAreReaped) {
  for (const Launch& launch : kLaunches) {
    SCOPED_TRACE(launch.name);
    if (!launch.launcher.empty() && !canUnshare()) {
      GTEST_SKIP() << "unshare --pid is not allowed here";
    }
    TempDir dir;
    dir.writeFile("bg.lua",
                  "backgrounded = backgrounded or {}\n"
                  "local n = (backgrounded[cron.name] or 0) + 1\n"
                  "backgrounded[cron.name] = n\n"
                  "if n <= 5 then\n"
                  "  print('backgrounded', os.execute('sleep 0.2 & exit 3'))\n"
                  "end\n");
    // One more that leaves a long-lived orphan, to see who adopted it.
    dir.writeFile("keep.lua",
                  "if not kept then kept = true\n"
                  "  os.execute('sleep 60 > /dev/null & echo $! > kept.pid')\n"
                  "end\n");
    std::vector<std::string> entries;
    for (int i = 1; i <= 20; ++i) {
      entries.push_back(testutil::jobEntry(
          {.name = testutil::numbered("bg", static_cast<std::size_t>(i)),
           .script = "bg.lua"}));
    }
    entries.push_back(testutil::jobEntry({.name = "keep"}));
    dir.writeFile("jobs.json", testutil::jobsFile(entries));
    const testutil::NullOutput quiet;
    RunOptions options = inDir(dir, quiet);
    options.launcher = launch.launcher;
    Process process({"--no-ledger"}, options);
    const pid_t scheduler = schedulerPid(process, !launch.launcher.empty());
    ASSERT_NE(scheduler, 0);
    const auto log = [&] { return dir.readFile("logs/tickwork.log"); };
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          std::error_code missing;
          return std::filesystem::exists(dir.path() / "logs/tickwork.log",
                                         missing) &&
                 countOf(log(), "[bg") >= 100;
        },
        60s));
    // Each command's own status reached its run: the reaping of orphans
    // never took one.
    EXPECT_EQ(countOf(log(), "backgrounded\tnil\texit\t3\n"), 100u);
    // Every short sleep has ended and been reaped: no zombie below the
    // scheduler, and nothing of theirs left.
    const bool tidy = testutil::pollUntil(
        [&] {
          const auto table = processTable();
          for (const pid_t pid : descendants(table, scheduler)) {
            const ProcInfo& info = table.at(pid);
            if (info.state == 'Z') return false;
            if (info.commandLine == "sleep 0.2 ") return false;
          }
          return true;
        },
        20s);
    EXPECT_TRUE(tidy);
    if (launch.launcher.empty()) {
      // The long-lived orphan is the scheduler's child now, not init's.
      ASSERT_TRUE(testutil::pollUntil(
          [&] {
            std::error_code missing;
            return std::filesystem::exists(dir.path() / "kept.pid", missing) &&
                   !dir.readFile("kept.pid").empty();
          },
          20s));
      const pid_t kept = std::stoi(dir.readFile("kept.pid"));
      EXPECT_TRUE(testutil::pollUntil(
          [&] {
            const auto table = processTable();
            return table.count(kept) != 0 && table.at(kept).parent == scheduler;
          },
          10s));
    }
    kill(scheduler, SIGTERM);
    EXPECT_EQ(process.wait(30s), 0);
  }
}

struct EndCase {
  const char* name;
  bool atStop;  // else at the job's time limit
};

// Ten jobs whose commands start `setsid sleep`: five wait for it inside the
// command, five leave it behind and sleep in the script. A time limit of
// 2 s, or a stop, must end all ten sleeps.
TEST(Children, SessionsOfTheirOwnEndAtALimitAndAtAStop) {
  const EndCase ends[] = {{"at a time limit", false}, {"at a stop", true}};
  for (const Launch& launch : kLaunches) {
    for (const EndCase& end : ends) {
      SCOPED_TRACE(std::string(launch.name) + ", " + end.name);
      if (!launch.launcher.empty() && !canUnshare()) {
        GTEST_SKIP() << "unshare --pid is not allowed here";
      }
      TempDir dir;
      // A token of this test in each sleep's arguments, to find them from
      // outside the namespace.
      const std::string token = std::to_string(7000 + (getpid() % 1000));
      dir.writeFile("waits.lua",
                    "done = done or {}\n"
                    "if not done[cron.name] then done[cron.name] = true\n"
                    "  os.execute('setsid sleep " +
                        token +
                        " & wait')\n"
                        "end\n");
      dir.writeFile("leaves.lua",
                    "done = done or {}\n"
                    "if not done[cron.name] then done[cron.name] = true\n"
                    "  os.execute('setsid sleep " +
                        token +
                        " > /dev/null 2>&1 &')\n"
                        "  cron.sleep(600)\n"
                        "end\n");
      std::vector<std::string> entries;
      const std::string limit = end.atStop ? "" : R"(, "timeout": 2)";
      for (int i = 1; i <= 10; ++i) {
        const auto n = static_cast<std::size_t>(i);
        entries.push_back(
            testutil::jobEntry({.name = testutil::numbered("job", n),
                                .script = i <= 5 ? "waits.lua" : "leaves.lua",
                                .extra = limit}));
      }
      dir.writeFile("jobs.json", testutil::jobsFile(entries));
      const testutil::NullOutput quiet;
      RunOptions options = inDir(dir, quiet);
      options.launcher = launch.launcher;
      Process process({"--no-ledger", "--stop-timeout", "1"}, options);
      const pid_t scheduler = schedulerPid(process, !launch.launcher.empty());
      ASSERT_NE(scheduler, 0);
      const std::string sleeping = "sleep " + token + " ";
      const auto sleeps = [&] {
        std::size_t n = 0;
        for (const auto& [pid, info] : processTable()) {
          if (info.commandLine == sleeping && info.state != 'Z') ++n;
        }
        return n;
      };
      ASSERT_TRUE(testutil::pollUntil([&] { return sleeps() == 10; }, 30s))
          << sleeps();
      const auto started = std::chrono::steady_clock::now();
      if (end.atStop) kill(scheduler, SIGTERM);
      const bool gone = testutil::pollUntil(
          [&] {
            for (const auto& [pid, info] : processTable()) {
              if (info.commandLine == sleeping) return false;
            }
            return true;
          },
          30s);
      EXPECT_TRUE(gone) << sleeps() << " still running";
      // For the record, not a limit: how long the ending took.
      const double seconds = std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
      std::cout << launch.name << ", " << end.name << ": 10 sleeps gone "
                << seconds << " s after all had started\n";
      if (!end.atStop) kill(scheduler, SIGTERM);
      EXPECT_EQ(process.wait(30s), 0);
    }
  }
}

}  // namespace
