/*
 * Checks how an argument list becomes a CommandLineOptions or a std::invalid_argument with an
 * exact message, and how the usage text is laid out. The direct tests read fields of the parsed
 * result one by one, while two tables cover the many short command lines. One table expects a
 * throw from each entry; the other turns either outcome into a single string, listing the
 * differences from the defaults or the error, so that accepted and refused forms stand side by
 * side. The tests share no state and can run in any order.
 */
#include "cli.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using Args = std::vector<std::string>;
using testutil::expectThrowMessage;

TEST(ParseCommandLine, EmptyListGivesDefaults) {
  // The list holds no program name, so an empty one means that nothing was typed after the
  // command.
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
  // Level names ignore case, and "WARNING" is another spelling of Warn. Help and version do not
  // end the parsing: all the flags are set together, and the choice between them is left to the
  // caller.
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

  // Gives the other spelling of the options above, long for short and short for long, so that both
  // forms are covered.
  const CommandLineOptions longForms =
      parseCommandLine({"--config", "b.json", "-l", "c.log", "--run", "other",
                        "--once", "--help", "--version"});
  EXPECT_EQ(longForms.configPath, "b.json");
  EXPECT_EQ(longForms.logFile, "c.log");
  EXPECT_EQ(longForms.runJob, "other");
  EXPECT_TRUE(longForms.once && longForms.help && longForms.version);
}

TEST(ParseCommandLine, ValuesAreVerbatimAndLaterOnesWin) {
  // "--run" takes the next argument even though it looks like an option, which is why list stays
  // false. Of the three config values the last one wins, and its ".." is not resolved.
  const CommandLineOptions options =
      parseCommandLine({"--run", "--list", "--config", "first.json", "--config",
                        "", "-c", "../rel/second.json"});
  EXPECT_EQ(options.runJob, "--list");
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.configPath, "../rel/second.json");
  // An empty path is kept as given and does not fall back to "jobs.json". The ledger differs: it
  // refuses an empty value.
  EXPECT_EQ(parseCommandLine({"-c", ""}).configPath, "");
}

struct RejectCase {
  Args args;
  const char* message;
};

TEST(ParseCommandLine, RejectsWithExactMessages) {
  // An unknown option is reported even after "--help", and of two errors the leftmost is named:
  // "--bogus" before the "--config" that lacks a value. Short flags cannot be joined, so "-ov" is
  // unknown as a whole. Values are not trimmed, hence the two spaces in the message for " info".
  // "nan" is refused although C's number parsing accepts it, and so is a count too large for 64
  // bits, instead of being cut to fit.
  const RejectCase cases[] = {
      {{"jobs.json"}, "Unknown option: jobs.json"},
      {{"--"}, "Unknown option: --"},
      {{"-"}, "Unknown option: -"},
      {{""}, "Unknown option: "},
      {{"-C"}, "Unknown option: -C"},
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
      {{"--log-format", "xml"}, "Unknown log format: xml"},
      {{"--stop-timeout", "-1"}, "Invalid value for --stop-timeout: -1"},
      {{"--stop-timeout", "5s"}, "Invalid value for --stop-timeout: 5s"},
      {{"--stop-timeout", "nan"}, "Invalid value for --stop-timeout: nan"},
      {{"--claim-window", "0"}, "Invalid value for --claim-window: 0"},
      {{"--claim-timeout", "0"}, "Invalid value for --claim-timeout: 0"},
      {{"--count", "0"}, "Invalid value for --count: 0"},
      {{"--count", "-3"}, "Invalid value for --count: -3"},
      {{"--count", "99999999999999999999999"},
       "Invalid value for --count: 99999999999999999999999"},
      {{"--ledger-keep", ""}, "Invalid value for --ledger-keep: "},
      {{"--ledger", ""}, "Invalid value for --ledger: "},
      {{"--from", "2026-13-01 00:00:00"},
       "Invalid value for --from: 2026-13-01 00:00:00"},
      {{"--from", "2026-01-01T00:00:00"},
       "Invalid value for --from: 2026-01-01T00:00:00"},
      {{"--next"}, "Missing value for --next"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowMessage<std::invalid_argument>([&] { parseCommandLine(c.args); },
                                              c.message);
  }
}

// What a command line changed against the defaults, in one line.
std::string changes(const CommandLineOptions& o) {
  // Built without the parser, so a default that parsing changed by itself would show up in the
  // results below.
  const CommandLineOptions d;
  std::string out;
  // The order of the items is that of the checks below, not that of the command line:
  // "--history=nightly --json" gives "json history=nightly".
  const auto add = [&out](const std::string& item) {
    out += (out.empty() ? "" : " ") + item;
  };
  // Compared with the default, not with empty, so that a path set to nothing still shows:
  // "--config=" gives "config=".
  if (o.configPath != d.configPath) add("config=" + o.configPath.string());
  if (o.logFile != d.logFile) add("log=" + o.logFile.string());
  if (o.logLevel != d.logLevel)
    add("level=" + std::string(logLevelName(o.logLevel)));
  if (!o.runJob.empty()) add("run=" + o.runJob);
  if (o.list) add("list");
  if (o.validate) add("validate");
  if (o.once) add("once");
  if (o.help) add("help");
  if (o.json) add("json");
  if (o.next) add("next=" + o.nextExpression);
  if (!o.zone.empty()) add("zone=" + o.zone);
  if (!o.fromTime.empty()) add("from=" + o.fromTime);
  if (o.count != d.count) add("count=" + std::to_string(o.count));
  if (o.ledger != d.ledger) add("ledger=" + o.ledger);
  // Goes by the flag because the job name may be empty: "--history" without a name gives
  // "history=".
  if (o.history) add("history=" + o.historyJob);
  // Tests whether a value is present, not whether it is nonzero, so a timeout of 0 shows, as
  // "stop=0.000000" with the six decimals of std::to_string.
  if (o.stopTimeoutSeconds) {
    add("stop=" + std::to_string(*o.stopTimeoutSeconds));
  }
  // Empty if nothing differs. Options without a check above, such as version and color, leave no
  // trace, so a table case for one of them needs its own check here first.
  return out;
}

struct CommandLineCase {
  Args args;
  const char* result;  // changes(), or "error: " and the message
};

// An attached value ("--config=a", "-ca") is the same as the next argument,
// taken verbatim; everything else reads as it always did.
TEST(ParseCommandLine, AttachedValuesAndTheClassicForms) {
  // A long option is split at its first "=", so "--config=a=b.json" gives "a=b.json". A short
  // option's value starts right after the letter, so "-c=x" keeps the sign and gives "=x". Flags
  // refuse an attached value, even the empty one in "--json=". "--history" may stand alone and
  // leaves a following "--list" to be read as an option, while "--config" takes it as its value;
  // "--history=" with nothing attached is an error.
  const CommandLineCase cases[] = {
      {{"--config=etc/jobs.json"}, "config=etc/jobs.json"},
      {{"-cetc/jobs.json"}, "config=etc/jobs.json"},
      {{"-c", "etc/jobs.json"}, "config=etc/jobs.json"},
      {{"--config=a=b.json"}, "config=a=b.json"},
      {{"--config="}, "config="},
      {{"-c=x"}, "config==x"},
      {{"--config=--list"}, "config=--list"},
      {{"--config", "--list"}, "config=--list"},
      {{"--config", "--list=x"}, "config=--list=x"},
      {{"-c", "-lx"}, "config=-lx"},
      {{"--log-file=", "--validate"}, "log= validate"},
      {{"-lx.log", "-rnightly"}, "log=x.log run=nightly"},
      {{"--run=a b", "--once"}, "run=a b once"},
      {{"--log-level=warn"}, "level=WARN"},
      {{"--next=0 0 9 * * *", "--zone=Asia/Tokyo", "--count=3"},
       "next=0 0 9 * * * zone=Asia/Tokyo count=3"},
      {{"--from=2026-03-08 01:59:59"}, "from=2026-03-08 01:59:59"},
      {{"--ledger=postgresql://db/t?x=1"}, "ledger=postgresql://db/t?x=1"},
      {{"--stop-timeout=0"}, "stop=0.000000"},
      {{"--history=nightly", "--json"}, "json history=nightly"},
      {{"--history", "nightly"}, "history=nightly"},
      {{"--history", "--list"}, "list history="},
      {{"--config=a.json", "-cb.json"}, "config=b.json"},
      {{"--"}, "error: Unknown option: --"},
      {{"--=x"}, "error: Unknown option: --=x"},
      {{"-C"}, "error: Unknown option: -C"},
      {{"-Cjobs.json"}, "error: Unknown option: -Cjobs.json"},
      {{"-ov"}, "error: Unknown option: -ov"},
      {{"--bogus=1"}, "error: Unknown option: --bogus=1"},
      {{"--Config=a"}, "error: Unknown option: --Config=a"},
      {{"--list=yes"}, "error: Unexpected value for --list: yes"},
      {{"--json="}, "error: Unexpected value for --json: "},
      {{"--count=0"}, "error: Invalid value for --count: 0"},
      {{"--count="}, "error: Invalid value for --count: "},
      {{"--log-level=loud"}, "error: Unknown log level: loud"},
      {{"--ledger="}, "error: Invalid value for --ledger: "},
      {{"--history="}, "error: Invalid value for --history: "},
      {{"--from=2026-01-01"}, "error: Invalid value for --from: 2026-01-01"},
      {{"--config"}, "error: Missing value for --config"},
      {{"-c"}, "error: Missing value for -c"},
  };
  for (const CommandLineCase& c : cases) {
    // Brackets show where each argument ends, which tells "[-c][etc/jobs.json]" from
    // "[-cetc/jobs.json]"; the expected result is the same for both and would not name the failing
    // case.
    std::string typed;
    for (const std::string& arg : c.args) typed += "[" + arg + "]";
    SCOPED_TRACE(typed);
    std::string result;
    // Only std::invalid_argument becomes a result. Another type, such as the std::out_of_range of
    // a standard number conversion, leaves the loop and fails the test.
    try {
      result = changes(parseCommandLine(c.args));
    } catch (const std::invalid_argument& e) {
      result = std::string("error: ") + e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST(ParseCommandLine, SetsTheOperatingOptions) {
  const CommandLineOptions options = parseCommandLine({"--json",
                                                       "--log-format",
                                                       "journal",
                                                       "--stop-timeout",
                                                       "0.5",
                                                       "--no-watch",
                                                       "--insecure-files",
                                                       "--next",
                                                       "0 0 9 * * *",
                                                       "--zone",
                                                       "Asia/Tokyo",
                                                       "--from",
                                                       "2026-03-08 01:59:59",
                                                       "--count",
                                                       "7",
                                                       "--ledger",
                                                       "postgresql://db/tick",
                                                       "--ledger-keep",
                                                       "10",
                                                       "--history",
                                                       "nightly",
                                                       "--hosts",
                                                       "--claim-window",
                                                       "2",
                                                       "--lease",
                                                       "12",
                                                       "--claim-timeout",
                                                       "0.5"});
  EXPECT_TRUE(options.json && options.insecureFiles && options.next &&
              options.history && options.hosts && options.useLedger);
  EXPECT_FALSE(options.watch);
  EXPECT_EQ(options.logFormat, LogFormat::Journal);
  // An empty optional is unequal to any number, so this also checks that the value was set. 0.5, 2
  // and 12 are exact in binary, so these comparisons need no tolerance.
  EXPECT_EQ(options.stopTimeoutSeconds, 0.5);
  EXPECT_EQ(options.nextExpression, "0 0 9 * * *");
  EXPECT_EQ(options.zone, "Asia/Tokyo");
  EXPECT_EQ(options.fromTime, "2026-03-08 01:59:59");
  EXPECT_EQ(options.count, 7u);
  EXPECT_EQ(options.ledger, "postgresql://db/tick");
  EXPECT_EQ(options.ledgerKeep, 10u);
  EXPECT_EQ(options.historyJob, "nightly");
  EXPECT_EQ(options.claimWindowSeconds, 2.0);
  EXPECT_EQ(options.leaseSeconds, 12.0);
  EXPECT_EQ(options.claimTimeoutSeconds, 0.5);

  const CommandLineOptions defaults = parseCommandLine({});
  EXPECT_EQ(defaults.ledger, "tickwork.db");
  EXPECT_TRUE(defaults.useLedger && defaults.watch);
  // Unset is distinct from 0, which is a valid timeout.
  EXPECT_FALSE(defaults.stopTimeoutSeconds.has_value());
  EXPECT_EQ(defaults.ledgerKeep, 1000u);
  EXPECT_FALSE(parseCommandLine({"--no-ledger"}).useLedger);
}

TEST(ParseCommandLine, HistoryTakesAJobNameOnlyWhenOneFollows) {
  EXPECT_EQ(parseCommandLine({"--history"}).historyJob, "");
  // "--count" is not taken as the job name and still gets its own value, 3.
  const CommandLineOptions options =
      parseCommandLine({"--history", "--count", "3"});
  EXPECT_TRUE(options.history);
  EXPECT_EQ(options.historyJob, "");
  EXPECT_EQ(options.count, 3u);
  EXPECT_EQ(parseCommandLine({"--history", "a b"}).historyJob, "a b");
}

// The first release's lines stay as they were; new options only add lines,
// and every description starts in the same column.
TEST(HelpText, IsTheFixedUsageText) {
  const std::string text = helpText();
  // Counts every line of the text, so an added option line has to be counted here too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 36);
  // 9 is the length of "Options:\n", which puts start on the first option line.
  std::size_t start = text.find("Options:\n") + 9;
  // The block ends at an empty line: there the next line break is found at start itself. Without
  // such a line the loop would run on past the options.
  for (std::size_t end; (end = text.find('\n', start)) != start;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    SCOPED_TRACE(line);
    // Has to hold before the next two checks, which read columns 25 to 27. For "--log-level
    // <level>", 6 spaces and 19 characters fill columns 0 to 24, two spaces follow, and the
    // description starts at 27.
    ASSERT_GT(line.size(), 27u);
    EXPECT_EQ(line.substr(25, 2), "  ");
    // Catches a description set too far to the right, which the two spaces alone would let pass.
    EXPECT_NE(line[27], ' ');
  }
  EXPECT_EQ(text.substr(0, 26), "Usage: tickwork [options]\n");
  // The line breaks at both ends tie the match to one whole line, its indent included.
  EXPECT_NE(text.find("\n      --log-level <level>  Console level: trace, "
                      "debug, info, warn, error, off (default: info)\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("  Example: \"*/15 * * * * *\" runs every 15 seconds\n"));
}

}  // namespace
