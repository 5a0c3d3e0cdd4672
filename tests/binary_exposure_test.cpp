// What the program exposes, and to whom, run through the built binary: the
// modes of the files it makes whatever the umask, log paths that another
// user could point elsewhere, a password on the command line, and command
// lines whose values would mislead it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_server.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

RunOptions inDir(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  return options;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

bool present(const fs::path& path) {
  std::error_code missing;
  return fs::exists(fs::symlink_status(path, missing));
}

// Runs `step` in a child process as the user nobody; true when it returned
// true there. Only system calls in `step`: the child of a test process.
bool asNobody(const std::function<bool()>& step) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 ||
        setuid(kNobody) != 0) {
      _exit(2);
    }
    _exit(step() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// umask 000, as a careless service file may leave it: the log folders are
// made 0755, the log 0644 and the ledger (with its -wal and -shm files) 0600
// all the same.
TEST(FileModes, FoldersAre0755AndTheLedger0600WhateverTheUmask) {
  TempDir dir;
  dir.writeFile("a.lua", "print('ran')");
  dir.writeFile("jobs.json",
                testutil::jobsFile({testutil::jobEntry({.name = "a"})}));
  const mode_t previous = ::umask(0);
  const testutil::RunResult result = testutil::runTickwork(
      {"--run", "a", "-l", "var/log/tickwork/t.log"}, inDir(dir));
  ::umask(previous);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* folder : {"var", "var/log", "var/log/tickwork"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(modeOf(dir.path() / folder), 0755u);
  }
  EXPECT_EQ(modeOf(dir.path() / "var/log/tickwork/t.log"), 0644u);
  ASSERT_TRUE(present(dir.path() / "tickwork.db"));
  for (const char* file :
       {"tickwork.db", "tickwork.db-wal", "tickwork.db-shm"}) {
    SCOPED_TRACE(file);
    if (present(dir.path() / file)) {
      EXPECT_EQ(modeOf(dir.path() / file), 0600u);
    }
  }
}

struct LogPathCase {
  const char* name;
  // Prepares `folder` (the log file's) as root, and as nobody if needed.
  std::function<void(const fs::path& folder)> prepare;
  const char* warning;
};

// A log path that another user could point at another file is refused at
// start: the scheduler runs with file logging off and says so.
TEST(LogPath, OneAnotherUserCouldRedirectIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as nobody";
  const LogPathCase cases[] = {
      {.name = "a folder others may write",
       .prepare = [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); },
       .warning = "Warning: Log folder is writable by other users: logs; "
                  "file logging disabled"},
      {.name = "a folder another user owns",
       .prepare =
           [](const fs::path& folder) {
             ::chown(folder.c_str(), kNobody, kNogroup);
           },
       .warning = "Warning: Log folder is owned by another user: logs; "
                  "file logging disabled"},
      {.name = "a link another user owns",
       .prepare =
           [](const fs::path& folder) {
             // A sticky folder anyone may write, as /tmp: nobody puts a
             // link where the log file will be.
             ::chmod(folder.c_str(), 01777);
             const fs::path link = folder / "tickwork.log";
             ASSERT_TRUE(asNobody(
                 [&] { return ::symlink("/etc/passwd", link.c_str()) == 0; }));
           },
       .warning = "Warning: Log file is a link owned by another user: "
                  "logs/tickwork.log; file logging disabled"},
  };
  for (const LogPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // nobody may reach the folder
    dir.writeFile("jobs.json", testutil::jobsFile({}));
    fs::create_directory(dir.path() / "logs");
    c.prepare(dir.path() / "logs");
    const fs::path output = dir.path() / "output.txt";
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    RunOptions options = inDir(dir);
    options.outputFd = fd;
    Process process({"--no-ledger"}, options);
    ::close(fd);
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return testutil::readFile(output).find("Scheduler running") !=
                 std::string::npos;
        },
        20s));
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.wait(20s), 0);
    const std::string text = testutil::readFile(output);
    EXPECT_THAT(text, HasSubstr(c.warning));
    EXPECT_THAT(text, HasSubstr("│ Log file      │ off "));
    EXPECT_THAT(text, Not(HasSubstr("Log file: ")));
    EXPECT_EQ(testutil::readFile("/etc/passwd").find("Scheduler"),
              std::string::npos);
  }
}

// The swap: in a sticky folder anyone may write, logrotate has moved the
// root-owned log file away, and before the new one exists another user puts
// a link to a root-only file in its place. The reopen that logrotate asks
// for refuses the link: the file behind it stays as it was, and the
// scheduler goes on without its file log.
TEST(LogPath, ALinkSwappedInByAnotherUserIsRefusedAtTheReopen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as nobody";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir.path() / "logs";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 01777);
  const fs::path secret = dir.writeFile("secret", "root only\n");
  ::chmod(secret.c_str(), 0600);
  dir.writeFile("tick.lua", "print('tick')");
  dir.writeFile("jobs.json",
                testutil::jobsFile({testutil::jobEntry({.name = "tick"})}));
  const fs::path output = dir.path() / "output.txt";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  RunOptions options = inDir(dir);
  options.outputFd = fd;
  Process process({"--no-ledger"}, options);
  ::close(fd);
  const fs::path log = folder / "tickwork.log";
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        return present(log) &&
               testutil::readFile(log).find("[tick] tick") != std::string::npos;
      },
      20s));
  fs::rename(log, folder / "tickwork.log.1");
  ASSERT_TRUE(
      asNobody([&] { return ::symlink(secret.c_str(), log.c_str()) == 0; }));
  process.sendSignal(SIGUSR2);
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        return testutil::readFile(output).find(
                   "Log file is a link owned by another user") !=
               std::string::npos;
      },
      20s));
  // Still running, and still logging to the console only.
  const std::size_t ticks = testutil::readFile(output).size();
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return testutil::readFile(output).size() > ticks; }, 20s));
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  EXPECT_EQ(testutil::readFile(secret), "root only\n");
}

struct UsageCase {
  std::vector<std::string> args;
  const char* message;  // after "error: "; nullptr: accepted
};

// Values the command line takes in shape but the program could not honour:
// a usage error (status 2) with the reason, and nothing made on disk.
TEST(CommandLine, FromOutsideTheCronYearsAndLedgersThatKeepNothing) {
  const std::string next[] = {"--next", "* * * * * *", "--count", "1"};
  const auto withNext = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::begin(next), std::end(next));
    return args;
  };
  const UsageCase cases[] = {
      {withNext({"--from", "0000-01-01 00:00:00"}),
       "Invalid value for --from: 0000-01-01 00:00:00 (it must lie in "
       "1970-01-01 .. 2099-12-31)"},
      {withNext({"--from", "1969-12-31 23:59:59"}),
       "Invalid value for --from: 1969-12-31 23:59:59 (it must lie in "
       "1970-01-01 .. 2099-12-31)"},
      {withNext({"--from", "2100-01-01 00:00:00"}),
       "Invalid value for --from: 2100-01-01 00:00:00 (it must lie in "
       "1970-01-01 .. 2099-12-31)"},
      {withNext({"--from", "9999-12-31 00:00:00"}),
       "Invalid value for --from: 9999-12-31 00:00:00 (it must lie in "
       "1970-01-01 .. 2099-12-31)"},
      {withNext({"--from", "1970-01-01 00:00:00"}), nullptr},
      {withNext({"--from", "2099-12-31 23:59:58"}), nullptr},
      {{"--ledger", ":memory:", "--once"},
       "Invalid value for --ledger: :memory: (an in-memory database keeps no "
       "record)"},
      {{"--ledger", "file::memory:", "--once"},
       "Invalid value for --ledger: file::memory: (an in-memory database "
       "keeps no record)"},
      {{"--ledger", "file:runs.db?mode=memory", "--once"},
       "Invalid value for --ledger: file:runs.db?mode=memory (an in-memory "
       "database keeps no record)"},
      {{"--ledger", "file:?cache=shared", "--once"},
       "Invalid value for --ledger: file:?cache=shared (a temporary database "
       "keeps no record)"},
      {{"--ledger", "file:runs.db?mode=ro", "--once"},
       "Invalid value for --ledger: file:runs.db?mode=ro (a read-only "
       "database keeps no record)"},
      {{"--ledger", "file:runs.db", "--once"}, nullptr},
  };
  for (const UsageCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    TempDir dir;
    dir.writeFile("jobs.json", testutil::jobsFile({}));
    const testutil::RunResult result =
        testutil::runTickwork(c.args, inDir(dir));
    if (c.message == nullptr) {
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err,
                testing::StartsWith("error: " + std::string(c.message) +
                                    "\n\nUsage: tickwork"));
    EXPECT_EQ(result.out, "");
    for (const char* made : {":memory:", "runs.db", "tickwork.db", "logs"}) {
      EXPECT_FALSE(present(dir.path() / made)) << made;
    }
  }
}

// A password in --ledger is overwritten in the process's own argument
// memory once it is read: /proc/PID/cmdline, which ps shows, has stars in
// its place for as long as the scheduler runs; the rest stays as given.
TEST(CommandLine, APasswordInTheLedgerTargetIsNotInTheArguments) {
  PG_SERVER_OR_SKIP(server);
  const std::string database = server->createDatabase();
  const std::string dbname = database.substr(database.rfind("dbname=") + 7);
  const std::string uri = "postgresql://postgres:Ur1secretPw@/" + dbname +
                          "?host=" + server->socketDir();
  const struct {
    std::vector<std::string> args;
    std::string secret;
    std::string shown;
  } cases[] = {
      {{"--ledger", database + " password=Kv7secretPw"},
       "Kv7secretPw",
       "user=postgres dbname=" + dbname + " password=***********"},
      {{"--ledger", uri},
       "Ur1secretPw",
       "postgresql://postgres:***********@/" + dbname},
      {{"--ledger=" + uri},
       "Ur1secretPw",
       "--ledger=postgresql://postgres:***********@/" + dbname},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    dir.writeFile("jobs.json", testutil::jobsFile({}));
    const testutil::NullOutput quiet;
    RunOptions options = inDir(dir);
    options.outputFd = quiet.fd();
    std::vector<std::string> args = c.args;
    args.push_back("--no-watch");
    Process process(args, options);
    const fs::path log = dir.path() / "logs/tickwork.log";
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return present(log) && testutil::readFile(log).find(
                                     "Scheduler running") != std::string::npos;
        },
        30s));
    std::string arguments = testutil::readFile(
        "/proc/" + std::to_string(process.pid()) + "/cmdline");
    for (char& ch : arguments) {
      if (ch == '\0') ch = ' ';
    }
    EXPECT_THAT(arguments, Not(HasSubstr(c.secret)));
    EXPECT_THAT(arguments, HasSubstr(c.shown));
    EXPECT_THAT(arguments, HasSubstr(" --no-watch "));
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.wait(30s), 0);
  }
}

// A file tickwork may not read is reported as such, not as missing: as the
// user nobody, a script in a root-only folder and a root-only jobs file.
TEST(Errors, APermissionProblemIsNamedAsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.writeFile("private/a.lua", "print('a')");
  ::chmod((dir.path() / "private").c_str(), 0700);
  dir.writeFile("jobs.json", testutil::jobsFile({testutil::jobEntry(
                                 {.name = "a", .script = "private/a.lua"})}));
  dir.writeFile("closed.json", testutil::jobsFile({}));
  ::chmod((dir.path() / "closed.json").c_str(), 0600);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--run", "a"},
       "Job 'a' failed: Cannot open script: private/a.lua: Permission denied"},
      {{"-c", "closed.json", "--list"},
       "Cannot open jobs file: closed.json: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--reuid=65534",  "--regid=65534",
                                     "--clear-groups", testutil::binaryPath(),
                                     "--no-ledger",    "-l",
                                     "/dev/null"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testutil::RunResult result =
        testutil::runProgram("setpriv", args, inDir(dir));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

}  // namespace
