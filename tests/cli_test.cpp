#include "cli.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using Args = std::vector<std::string>;
using testutil::expectThrowMessage;

TEST(ParseCommandLine, EmptyListGivesDefaults) {
  const CommandLineOptions options = parseCommandLine({});
  EXPECT_EQ(options.configPath, "jobs.json");
  EXPECT_EQ(options.logFile, "logs/tickwork.log");
  EXPECT_EQ(options.logLevel, LogLevel::Info);
  EXPECT_EQ(options.runJob, "");
  EXPECT_TRUE(options.color);
  EXPECT_FALSE(options.list || options.validate || options.once ||
               options.help || options.version);
}

TEST(ParseCommandLine, SetsEveryOption) {
  const CommandLineOptions options = parseCommandLine(
      {"-c", "a.json", "--log-file", "x/y.log", "--log-level", "WARNING",
       "--no-color", "--list", "--validate", "-r", "job", "-o", "-h", "-v"});
  EXPECT_EQ(options.configPath, "a.json");
  EXPECT_EQ(options.logFile, "x/y.log");
  EXPECT_EQ(options.logLevel, LogLevel::Warn);
  EXPECT_EQ(options.runJob, "job");
  EXPECT_FALSE(options.color);
  EXPECT_TRUE(options.list && options.validate && options.once &&
              options.help && options.version);

  const CommandLineOptions longForms =
      parseCommandLine({"--config", "b.json", "-l", "c.log", "--run", "other",
                        "--once", "--help", "--version"});
  EXPECT_EQ(longForms.configPath, "b.json");
  EXPECT_EQ(longForms.logFile, "c.log");
  EXPECT_EQ(longForms.runJob, "other");
  EXPECT_TRUE(longForms.once && longForms.help && longForms.version);
}

TEST(ParseCommandLine, ValuesAreVerbatimAndLaterOnesWin) {
  const CommandLineOptions options =
      parseCommandLine({"--run", "--list", "--config", "first.json", "--config",
                        "", "-c", "../rel/second.json"});
  EXPECT_EQ(options.runJob, "--list");
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.configPath, "../rel/second.json");
  EXPECT_EQ(parseCommandLine({"-c", ""}).configPath, "");
}

struct RejectCase {
  Args args;
  const char* message;
};

TEST(ParseCommandLine, RejectsWithExactMessages) {
  const RejectCase cases[] = {
      {{"jobs.json"}, "Unknown option: jobs.json"},
      {{"--"}, "Unknown option: --"},
      {{"-"}, "Unknown option: -"},
      {{""}, "Unknown option: "},
      {{"-C"}, "Unknown option: -C"},
      {{"--config=a.json"}, "Unknown option: --config=a.json"},
      {{"-ov"}, "Unknown option: -ov"},
      {{"--help", "--bogus"}, "Unknown option: --bogus"},
      {{"--config"}, "Missing value for --config"},
      {{"-c"}, "Missing value for -c"},
      {{"--list", "-l"}, "Missing value for -l"},
      {{"-r"}, "Missing value for -r"},
      {{"--log-level"}, "Missing value for --log-level"},
      {{"--log-level", "Verbose"}, "Unknown log level: Verbose"},
      {{"--log-level", " info"}, "Unknown log level:  info"},
      {{"--bogus", "--config"}, "Unknown option: --bogus"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowMessage<std::invalid_argument>([&] { parseCommandLine(c.args); },
                                              c.message);
  }
}

TEST(HelpText, IsTheFixedUsageText) {
  const std::string text = helpText();
  EXPECT_EQ(text.size(), 825u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_EQ(text.substr(0, 26), "Usage: tickwork [options]\n");
  EXPECT_NE(text.find("\n      --log-level <level>  Console level: trace, "
                      "debug, info, warn, error, off (default: info)\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("  Example: \"*/15 * * * * *\" runs every 15 seconds\n"));
}

}  // namespace
