// libpq is opened only when a PostgreSQL ledger is named, and its absence
// is a clear error of that mode alone.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpq_loader.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunOptions;
using testutil::TempDir;

// What the dynamic loader reports opening while the program runs.
bool opensLibpq(const testutil::RunResult& result) {
  return result.err.find("file=libpq.so.5") != std::string::npos;
}

TEST(LibpqLoading, OnlyAPostgresqlLedgerOpensTheLibrary) {
  TempDir dir;
  dir.writeFile("jobs.json", testutil::jobsFile({testutil::jobEntry(
                                 {.name = "a", .script = "a.lua"})}));
  dir.writeFile("a.lua", "");
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"LD_DEBUG", "files"}, {"NO_COLOR", "1"}};
  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const Case cases[] = {
      {{"--version"}, false},
      {{"--help"}, false},
      {{"--next", "0 0 9 * * *"}, false},
      {{"--list"}, false},
      {{"--validate"}, false},
      {{"--run", "a"}, false},
      {{"--once", "--ledger", "runs.db"}, false},
      {{"--history", "--ledger", "runs.db"}, false},
      // No server answers there; the library is opened all the same.
      {{"--history", "--ledger", "postgresql://127.0.0.1:1/none"}, true},
      {{"--list", "--ledger", "postgresql://127.0.0.1:1/none"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const testutil::RunResult result = testutil::runTickwork(c.args, options);
    EXPECT_EQ(opensLibpq(result), c.opens) << result.err.substr(0, 2000);
  }
}

// The real program with the library hidden from it: a mount namespace of
// the test's own puts an empty file where libpq.so.5 is.
TEST(LibpqLoading, AMissingLibraryIsAClearErrorOfThePostgresqlModesOnly) {
  Dl_info info{};
  void* handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) handle = ::dlopen("libpq.so.5", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << "libpq5 is not installed";
  ASSERT_NE(::dladdr(::dlsym(handle, "PQexec"), &info), 0);
  const fs::path library = fs::canonical(info.dli_fname);
  if (::geteuid() != 0) GTEST_SKIP() << "hiding libpq needs root (unshare)";

  TempDir dir;
  dir.writeFile("empty.so", "");
  dir.writeFile("jobs.json", testutil::jobsFile({}));
  const std::string hide =
      "mount --bind empty.so '" + library.string() + "' && exec \"$0\" \"$@\"";
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"NO_COLOR", "1"}};
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> command = {
        "--mount", "--propagation", "private", "sh", "-c",
        hide,      TICKWORK_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return testutil::runProgram("/usr/bin/unshare", command, options);
  };
  const testutil::RunResult history =
      run({"--history", "--ledger", "postgresql://u:s3cret@127.0.0.1:1/db"});
  if (history.err.find("unshare:") != std::string::npos ||
      history.err.find("mount:") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << history.err;
  }
  EXPECT_EQ(history.status, 1) << history.err;
  const std::string expected =
      "Cannot open ledger 'postgresql://u:***@127.0.0.1:1/db': libpq.so.5 "
      "cannot be loaded (";
  EXPECT_NE(history.err.find(expected), std::string::npos) << history.err;
  EXPECT_NE(history.err.find("); a PostgreSQL ledger needs the libpq5 package"),
            std::string::npos)
      << history.err;
  EXPECT_EQ(history.err.find("s3cret"), std::string::npos) << history.err;
  // Every mode without one works as before.
  const testutil::RunResult validate = run({"--validate"});
  EXPECT_EQ(validate.status, 0) << validate.err;
  const testutil::RunResult once = run({"--once", "--ledger", "runs.db"});
  EXPECT_EQ(once.status, 0) << once.err;
}

}  // namespace
