// SQLite, libpq, libmicrohttpd and libsystemd are opened only by the modes
// that use them (a ledger, a PostgreSQL one, --http, a service manager),
// and the absence of one is a clear error of those modes alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RunOptions;
using testutil::TempDir;

constexpr const char* kSqlite = "libsqlite3.so.0";
constexpr const char* kLibpq = "libpq.so.5";
constexpr const char* kMicrohttpd = "libmicrohttpd.so.12";
constexpr const char* kSystemd = "libsystemd.so.0";
constexpr const char* kLibraries[] = {kSqlite, kLibpq, kMicrohttpd, kSystemd};

// The file behind a soname, as the dynamic loader finds it.
fs::path libraryFile(const char* soname, const char* symbol) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) handle = ::dlopen(soname, RTLD_NOW);
  Dl_info info{};
  if (handle == nullptr || ::dladdr(::dlsym(handle, symbol), &info) == 0) {
    return {};
  }
  return fs::canonical(info.dli_fname);
}

// Which of kLibraries the output of LD_DEBUG=files says were opened.
std::vector<std::string> opened(const std::string& loaderOutput) {
  std::vector<std::string> names;
  for (const char* name : kLibraries) {
    if (loaderOutput.find(std::string("file=") + name) != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

// Which of kLibraries a running process has mapped.
std::vector<std::string> mapped(pid_t pid) {
  const std::string maps =
      testutil::readFile("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> names;
  for (const char* name : kLibraries) {
    // The files are named after the soname, with the full version after it.
    const std::string stem(name, std::string_view(name).find(".so") + 3);
    if (maps.find("/" + stem) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Where a scheduler's console goes: its log file tells the test enough.
class NullOutput {
 public:
  NullOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() { ::close(fd_); }
  NullOutput(const NullOutput&) = delete;
  NullOutput& operator=(const NullOutput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The scheduler's log file so far; empty before it is made.
std::string logSoFar(const TempDir& dir) {
  std::error_code error;
  if (!fs::exists(dir.path() / "run.log", error)) return {};
  return dir.readFile("run.log");
}

std::string jobsWithOneEmptyScript(const TempDir& dir) {
  dir.writeFile("a.lua", "");
  return testutil::jobsFile({testutil::jobEntry(
      {.name = "a", .cron = "0 0 0 1 1 *", .script = "a.lua"})});
}

TEST(LibraryLoading, EachModeOpensOnlyWhatItUses) {
  TempDir dir;
  dir.writeFile("jobs.json", jobsWithOneEmptyScript(dir));
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"LD_DEBUG", "files"}, {"NO_COLOR", "1"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> opens;
  };
  const Case cases[] = {
      {{"--version"}, {}},
      {{"--help"}, {}},
      {{"--next", "0 0 9 * * *"}, {}},
      {{"--list"}, {}},
      {{"--validate"}, {}},
      {{"--run", "a", "--no-ledger"}, {}},
      {{"--run", "a"}, {kSqlite}},
      {{"--once", "--ledger", "runs.db"}, {kSqlite}},
      {{"--history", "--ledger", "runs.db"}, {kSqlite}},
      // No server answers there; the library is opened all the same.
      {{"--history", "--ledger", "postgresql://127.0.0.1:1/none"}, {kLibpq}},
      {{"--list", "--ledger", "postgresql://127.0.0.1:1/none"}, {kLibpq}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const testutil::RunResult result = testutil::runTickwork(c.args, options);
    EXPECT_EQ(opened(result.err), c.opens) << result.err.substr(0, 2000);
  }
}

// The scheduler runs until it is stopped, so what it has loaded is read
// from its memory map once it runs.
TEST(LibraryLoading, TheSchedulerOpensTheHttpAndServiceLibrariesOnDemand) {
  struct Case {
    std::vector<std::string> args;
    bool serviceManager;
    std::vector<std::string> maps;
  };
  const Case cases[] = {
      {{"--no-ledger"}, false, {}},
      {{}, false, {kSqlite}},
      {{"--no-ledger", "--http", "127.0.0.1:0"}, false, {kMicrohttpd}},
      // Nothing listens there: the notifier warns and the scheduler runs.
      {{"--no-ledger"}, true, {kSystemd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) +
                 (c.serviceManager ? " under a service manager" : ""));
    TempDir dir;
    dir.writeFile("jobs.json", jobsWithOneEmptyScript(dir));
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"NO_COLOR", "1"}};
    const NullOutput console;
    options.outputFd = console.fd();
    options.env["NOTIFY_SOCKET"] =
        c.serviceManager
            ? std::optional<std::string>((dir.path() / "nobody").string())
            : std::nullopt;
    std::vector<std::string> args = {"--no-watch", "--log-file", "run.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testutil::Process process(args, options);
    const bool running = testutil::pollUntil(
        [&] {
          return logSoFar(dir).find("Scheduler running") != std::string::npos;
        },
        20s);
    ASSERT_TRUE(running) << logSoFar(dir);
    EXPECT_EQ(mapped(process.pid()), c.maps);
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.wait(30s), 0) << logSoFar(dir);
  }
}

// The real program with a library hidden from it: a mount namespace of the
// test's own puts an empty file where the library is.
class HiddenLibrary {
 public:
  HiddenLibrary(const char* soname, const char* symbol)
      : library_(libraryFile(soname, symbol)) {
    dir_.writeFile("empty.so", "");
  }

  const fs::path& library() const { return library_; }
  const TempDir& dir() const { return dir_; }

  /// The wrapper to start the binary under.
  std::vector<std::string> launcher() const {
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind empty.so '" + library_.string() +
                "' && exec \"$0\" \"$@\""};
  }

  testutil::RunResult run(const std::vector<std::string>& args) const {
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"NO_COLOR", "1"}};
    std::vector<std::string> command = launcher();
    command.erase(command.begin());  // "unshare" is the program
    command.push_back(TICKWORK_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return testutil::runProgram("/usr/bin/unshare", command, options);
  }

  /// Skips the test where hiding is not possible.
  static bool cannotHide(const testutil::RunResult& result) {
    return result.err.find("unshare:") != std::string::npos ||
           result.err.find("mount:") != std::string::npos;
  }

 private:
  fs::path library_;
  TempDir dir_;
};

TEST(LibraryLoading, AMissingLibraryIsAClearErrorOfItsModesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a library needs root";
  struct Case {
    const char* soname;
    const char* symbol;
    std::vector<std::string> args;
    std::string expected;  // the message, up to the loader's reason
    std::string package;
    std::vector<std::vector<std::string>> working;  // modes that still work
  };
  const Case cases[] = {
      {.soname = kLibpq,
       .symbol = "PQexec",
       .args = {"--history", "--ledger",
                "postgresql://u:s3cret@127.0.0.1:1/db"},
       .expected = "Cannot open ledger 'postgresql://u:***@127.0.0.1:1/db': "
                   "libpq.so.5 cannot be loaded (",
       .package = "); a PostgreSQL ledger needs the libpq5 package",
       .working = {{"--validate"}, {"--once", "--ledger", "runs.db"}}},
      {.soname = kSqlite,
       .symbol = "sqlite3_open_v2",
       .args = {"--once", "--ledger", "runs.db"},
       .expected = "Cannot open ledger 'runs.db': libsqlite3.so.0 cannot be "
                   "loaded (",
       .package = "); a SQLite ledger needs the libsqlite3-0 package",
       .working = {{"--validate"}, {"--once", "--no-ledger"}}},
      {.soname = kMicrohttpd,
       .symbol = "MHD_start_daemon",
       .args = {"--no-ledger", "--http", "127.0.0.1:0"},
       .expected = "Cannot serve HTTP on 127.0.0.1:0: libmicrohttpd.so.12 "
                   "cannot be loaded (",
       .package = "); --http needs the libmicrohttpd12 package",
       .working = {{"--validate"}, {"--once", "--ledger", "runs.db"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    HiddenLibrary hidden(c.soname, c.symbol);
    ASSERT_FALSE(hidden.library().empty()) << c.soname << " is not installed";
    hidden.dir().writeFile("jobs.json", testutil::jobsFile({}));
    const testutil::RunResult failed = hidden.run(c.args);
    if (HiddenLibrary::cannotHide(failed)) {
      GTEST_SKIP() << "no mount namespace here: " << failed.err;
    }
    EXPECT_EQ(failed.status, 1) << failed.err;
    const std::string both = failed.out + failed.err;
    EXPECT_NE(both.find(c.expected), std::string::npos) << both;
    EXPECT_NE(both.find(c.package), std::string::npos) << both;
    EXPECT_EQ(both.find("s3cret"), std::string::npos) << both;
    for (const std::vector<std::string>& args : c.working) {
      SCOPED_TRACE(testing::PrintToString(args));
      const testutil::RunResult result = hidden.run(args);
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
}

// Without libsystemd nothing can be told to the service manager: the
// scheduler says why, once, and runs all the same.
TEST(LibraryLoading, WithoutLibsystemdTheSchedulerWarnsAndRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a library needs root";
  HiddenLibrary hidden(kSystemd, "sd_notify");
  ASSERT_FALSE(hidden.library().empty()) << "libsystemd0 is not installed";
  const testutil::RunResult probe = hidden.run({"--version"});
  if (HiddenLibrary::cannotHide(probe)) {
    GTEST_SKIP() << "no mount namespace here: " << probe.err;
  }
  hidden.dir().writeFile("jobs.json", testutil::jobsFile({}));
  RunOptions options;
  options.cwd = hidden.dir().path();
  options.env = {{"NO_COLOR", "1"},
                 {"NOTIFY_SOCKET", (hidden.dir().path() / "manager").string()}};
  options.launcher = hidden.launcher();
  const NullOutput console;
  options.outputFd = console.fd();
  testutil::Process process(
      {"--no-watch", "--no-ledger", "--log-file", "run.log"}, options);
  const auto log = [&] { return logSoFar(hidden.dir()); };
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return log().find("Scheduler running") != std::string::npos; },
      20s))
      << log();
  EXPECT_NE(log().find("Cannot notify the service manager: libsystemd.so.0 "
                       "cannot be loaded ("),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("); the service manager's handshake needs the "
                       "libsystemd0 package"),
            std::string::npos)
      << log();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(30s), 0) << log();
}

}  // namespace
