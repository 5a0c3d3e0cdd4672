// The built binary as a user meets it: streams, exit statuses, colour.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli.h"
#include "test_util.h"
#include "version.h"

namespace {

using testutil::PtyProcess;
using testutil::RunOptions;
using testutil::runTickwork;
using testutil::TempDir;

// The start of a terminal control sequence. Searching for it finds colour of any kind, without
// naming the codes. The hex escape stops at "[", which is no hex digit.
const std::string kEsc = "\x1b[";
// The banner's last line ends in the version and an empty line.
const std::string kBannerEnd = std::string("v") + kVersion + "\n\n";
const std::string kVersionLine = std::string("tickwork ") + kVersion;

// Runs in an empty directory with the colour variables cleared, so that no
// jobs file or log directory of the source tree is touched.
testutil::RunResult run(const std::vector<std::string>& args,
                        const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  // With these values the environment does not forbid colour, so the help test's check for plain
  // output rests on standard output not being a terminal.
  options.env = {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}};
  return runTickwork(args, options);
}

TEST(Binary, HelpPrintsBannerThenUsage) {
  TempDir dir;
  // Help wins over the other options given with it: "--version" adds no version line, and "--list"
  // does not fail although the directory holds no jobs file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h", "--version"}, {"--help", "--list"}}) {
    const auto result = run(args, dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("\n████████╗"));
    EXPECT_TRUE(result.out.ends_with(kBannerEnd + helpText()));
    EXPECT_EQ(result.out.find(kEsc), std::string::npos);  // not a terminal
  }
  // The default log path is relative and would land in this directory, so help has to be answered
  // before the log file is opened.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(Binary, VersionPrintsBannerThenVersionLine) {
  TempDir dir;
  const auto result = run({"-v"}, dir);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.ends_with(kBannerEnd + kVersionLine + "\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

// The message is kept without the "error: " prefix, which the test adds.
struct UsageErrorCase {
  std::vector<std::string> args;
  const char* message;
};

TEST(Binary, UsageErrorGoesToStandardErrorWithStatusTwo) {
  TempDir dir;
  const UsageErrorCase cases[] = {
      {{"--bogus"}, "Unknown option: --bogus"},
      {{"--version", "extra"}, "Unknown option: extra"},
      {{"--config"}, "Missing value for --config"},
      {{"--log-level", "loud"}, "Unknown log level: loud"},
      {{"--log-level=loud"}, "Unknown log level: loud"},
      {{"--"}, "Unknown option: --"},
      {{"--list=yes"}, "Unexpected value for --list: yes"},
  };
  for (const UsageErrorCase& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = run(c.args, dir);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Compared whole: for "--bogus" it is "error: Unknown option: --bogus", an empty line, then
    // the usage text, with no banner on either stream.
    EXPECT_EQ(result.err,
              std::string("error: ") + c.message + "\n\n" + helpText());
  }
}

struct PtyColorCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  bool colored;
};

// NO_COLOR counts by being set, even to an empty value; nullopt stands for unset.
TEST(Binary, BannerIsColouredOnATerminalOnly) {
  const PtyColorCase cases[] = {
      {.name = "terminal",
       .args = {"--version"},
       .env = {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}},
       .colored = true},
      {.name = "--no-color",
       .args = {"--no-color", "--version"},
       .env = {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}},
       .colored = false},
      {.name = "NO_COLOR empty",
       .args = {"--version"},
       .env = {{"NO_COLOR", ""}, {"TERM", "xterm"}},
       .colored = false},
      {.name = "TERM dumb",
       .args = {"--version"},
       .env = {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}},
       .colored = false},
  };
  for (const PtyColorCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.env;
    PtyProcess process(c.args, options);
    // Waiting comes first so that the output is complete when read. A failure here ends the test,
    // later cases included.
    ASSERT_EQ(process.wait(std::chrono::seconds(20)), 0);
    const std::string& out = process.output();
    EXPECT_NE(out.find(kVersionLine), std::string::npos);
    EXPECT_NE(out.find("████████╗"), std::string::npos);
    // Bold cyan has to stand directly before the banner's first row.
    EXPECT_EQ(out.find(kEsc + "1;36m████████╗") != std::string::npos,
              c.colored);
    // Where no colour is expected, this also rules out any other control sequence, which the
    // search above would not notice.
    EXPECT_EQ(out.find(kEsc) != std::string::npos, c.colored);
  }
}

}  // namespace
