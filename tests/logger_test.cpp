#include "logger.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "test_util.h"
#include "time_util.h"

// Reaches the logger's internal entry point so that lines carry a fixed time.
struct LoggerTestAccess {
  static void logAt(
      Logger& logger, LogLevel level, std::string_view message,
      timeutil::TimePoint time,
      const std::source_location& location = std::source_location::current()) {
    logger.logAt(level, message, time, location);
  }
};

namespace {

using testutil::CaptureStream;

namespace fs = std::filesystem;
using testutil::TempDir;

constexpr LogLevel kMessageLevels[] = {LogLevel::Trace, LogLevel::Debug,
                                       LogLevel::Info, LogLevel::Warn,
                                       LogLevel::Error};

// 2025-03-09 14:03:07.045 UTC.
const timeutil::TimePoint kFixedTime =
    timeutil::TimePoint(std::chrono::seconds(1741528987)) +
    std::chrono::milliseconds(45);

// Length of "2025-03-09 14:03:07.045 [INFO ] " + message + "\n".
std::uint64_t fileLineLength(std::string_view message) {
  return 32 + message.size() + 1;
}

std::string fileLine(std::string_view badge, std::string_view message) {
  return "2025-03-09 14:03:07.045 [" + std::string(badge) + "] " +
         std::string(message) + "\n";
}

// Every digit turned into 9, to compare texts that carry the real clock.
std::string maskDigits(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return text;
}

// Captures both console streams and pins the time zone, so that every line
// a test logs can be compared byte for byte.
class LoggerTest : public testing::Test {
 protected:
  void log(
      Logger& logger, LogLevel level, std::string_view message,
      const std::source_location& location = std::source_location::current()) {
    LoggerTestAccess::logAt(logger, level, message, kFixedTime, location);
  }

  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

  testutil::ScopedTimeZone zone_{"UTC"};
  CaptureStream out_{std::cout};
  CaptureStream err_{std::cerr};
  TempDir dir_;
};

// The file sink alone, in a temporary directory.
class FileSinkTest : public LoggerTest {
 protected:
  Logger::Options fileOptions(std::uint64_t maxFileSize,
                              std::uint64_t maxBackups) const {
    Logger::Options options = testutil::quietLoggerOptions(path());
    options.fileLevel = LogLevel::Trace;
    options.maxFileSize = maxFileSize;
    options.maxBackups = maxBackups;
    return options;
  }

  fs::path path() const { return dir_.path() / "logs" / "app.log"; }
  fs::path generation(int n) const {
    return fs::path(path().string() + "." + std::to_string(n));
  }
  std::string read(const fs::path& file) const {
    return testutil::readFile(file);
  }
};

TEST(LogLevelFromString, AcceptsNamesInAnyCase) {
  struct Case {
    const char* text;
    LogLevel level;
  };
  constexpr Case kCases[] = {
      {"trace", LogLevel::Trace},  {"DEBUG", LogLevel::Debug},
      {"info", LogLevel::Info},    {"Info", LogLevel::Info},
      {"iNfO", LogLevel::Info},    {"warn", LogLevel::Warn},
      {"warning", LogLevel::Warn}, {"WARNING", LogLevel::Warn},
      {"Error", LogLevel::Error},  {"OFF", LogLevel::Off},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logLevelFromString(c.text), c.level);
  }
}

TEST(LogLevelFromString, RejectsOtherTextQuotingItAsGiven) {
  constexpr const char* kRejected[] = {
      "", " info", "info ", "Verbose", "err", "inf", "w", "fatal", "ÏNFO"};
  for (const char* text : kRejected) {
    SCOPED_TRACE(text);
    testutil::expectThrowMessage<std::invalid_argument>(
        [&] { logLevelFromString(text); },
        std::string("Unknown log level: ") + text);
  }
}

TEST(LogLevel, NamesBadgesAndStyles) {
  struct Case {
    LogLevel level;
    const char* name;
    const char* badge;
    const char* paintedX;  // "X" painted with the level's style
  };
  const Case kCases[] = {
      {LogLevel::Trace, "TRACE", "TRACE", "\x1b[90mX\x1b[0m"},
      {LogLevel::Debug, "DEBUG", "DEBUG", "\x1b[90mX\x1b[0m"},
      {LogLevel::Info, "INFO", "INFO ", "\x1b[96mX\x1b[0m"},
      {LogLevel::Warn, "WARN", "WARN ", "\x1b[1;93mX\x1b[0m"},
      {LogLevel::Error, "ERROR", "ERROR", "\x1b[1;91mX\x1b[0m"},
      {LogLevel::Off, "OFF", "OFF  ", "X"},
      // Out of the scale: treated like Off.
      {static_cast<LogLevel>(9), "OFF", "OFF  ", "X"},
  };
  testutil::ScopedColor color(true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLevelName(c.level), c.name);
    EXPECT_EQ(levelBadge(c.level), c.badge);
    EXPECT_EQ(console::paint("X", levelStyle(c.level)), c.paintedX);
  }
}

TEST_F(LoggerTest, PlainConsoleLineLayout) {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  options.color = false;
  Logger logger(options);
  log(logger, LogLevel::Info, "Scheduler started");
  log(logger, LogLevel::Debug, "");
  log(logger, LogLevel::Error, "two\nlines");
  EXPECT_EQ(out(),
            "[14:03:07.045] INFO  Scheduler started\n"
            "[14:03:07.045] DEBUG \n");
  EXPECT_EQ(err(), "[14:03:07.045] ERROR two\nlines\n");
}

TEST_F(LoggerTest, StyledConsoleLinesPaintWarnAndErrorMessages) {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  Logger logger(options);
  testutil::ScopedColor color(true);
  log(logger, LogLevel::Info, "started");
  log(logger, LogLevel::Trace, "t");
  log(logger, LogLevel::Warn, "careful");
  log(logger, LogLevel::Error, "broken");
  EXPECT_EQ(out(),
            "\x1b[90m[14:03:07.045]\x1b[0m \x1b[96mINFO \x1b[0m started\n"
            "\x1b[90m[14:03:07.045]\x1b[0m \x1b[90mTRACE\x1b[0m t\n");
  EXPECT_EQ(err(),
            "\x1b[90m[14:03:07.045]\x1b[0m \x1b[1;93mWARN \x1b[0m "
            "\x1b[1;93mcareful\x1b[0m\n"
            "\x1b[90m[14:03:07.045]\x1b[0m \x1b[1;91mERROR\x1b[0m "
            "\x1b[1;91mbroken\x1b[0m\n");
}

TEST_F(LoggerTest, ConsoleIsPlainUnlessColorOptionAndSwitchAreBothOn) {
  struct Case {
    bool option;
    bool terminalSwitch;
  };
  constexpr Case kCases[] = {{true, false}, {false, true}, {false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "option=" << c.option << " switch=" << c.terminalSwitch);
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    Logger::Options options;
    options.color = c.option;
    Logger logger(options);
    console::setColorEnabled(c.terminalSwitch);
    log(logger, LogLevel::Info, "i");
    log(logger, LogLevel::Error, "e");
    console::setColorEnabled(false);
    EXPECT_EQ(out.text(), "[14:03:07.045] INFO  i\n");
    EXPECT_EQ(err.text(), "[14:03:07.045] ERROR e\n");
  }
}

// Each sink lets a level through exactly when it is at least the sink's
// threshold; Trace, Debug and Info go to standard output, the rest to
// standard error.
TEST_F(LoggerTest, ThresholdsAndStreamsPerSink) {
  struct Case {
    LogLevel consoleLevel;
    LogLevel fileLevel;
  };
  constexpr Case kCases[] = {
      {LogLevel::Trace, LogLevel::Trace}, {LogLevel::Info, LogLevel::Debug},
      {LogLevel::Warn, LogLevel::Error},  {LogLevel::Off, LogLevel::Warn},
      {LogLevel::Error, LogLevel::Off},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "console=" << logLevelName(c.consoleLevel)
                 << " file=" << logLevelName(c.fileLevel));
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    const fs::path file = dir_.path() / "thresholds.log";
    fs::remove(file);
    Logger::Options options;
    options.file = file;
    options.consoleLevel = c.consoleLevel;
    options.fileLevel = c.fileLevel;
    options.color = false;
    Logger logger(options);
    std::string expectedOut, expectedErr, expectedFile;
    for (LogLevel level : kMessageLevels) {
      log(logger, level, "m");
      const std::string badge = levelBadge(level);
      if (level >= c.consoleLevel) {
        (level >= LogLevel::Warn ? expectedErr : expectedOut) +=
            "[14:03:07.045] " + badge + " m\n";
      }
      if (level >= c.fileLevel) expectedFile += fileLine(badge, "m");
    }
    EXPECT_EQ(out.text(), expectedOut);
    EXPECT_EQ(err.text(), expectedErr);
    EXPECT_EQ(testutil::readFile(file), expectedFile);
  }
}

TEST_F(LoggerTest, LoggingAtOffDoesNothing) {
  Logger::Options options;
  options.file = dir_.path() / "off.log";
  options.consoleLevel = LogLevel::Trace;
  options.fileLevel = LogLevel::Trace;
  Logger logger(options);
  logger.log(LogLevel::Off, "never");
  logger.flush();
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(testutil::readFile(options.file), "");
}

TEST_F(LoggerTest, PublicOperationsUseTheirLevelAndTheClock) {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  options.color = false;
  Logger logger(options);
  logger.trace("a");
  logger.debug("b");
  logger.info("c");
  logger.log(LogLevel::Info, "d");
  logger.warn("e");
  logger.error("f");
  EXPECT_EQ(maskDigits(out()),
            "[99:99:99.999] TRACE a\n[99:99:99.999] DEBUG b\n"
            "[99:99:99.999] INFO  c\n[99:99:99.999] INFO  d\n");
  EXPECT_EQ(maskDigits(err()),
            "[99:99:99.999] WARN  e\n[99:99:99.999] ERROR f\n");
}

TEST_F(LoggerTest, ConfigureReportsAFileItCannotUse) {
  const fs::path regular = dir_.writeFile("regular", "x");
  const fs::path directory = dir_.path() / "a-directory";
  fs::create_directory(directory);

  struct Case {
    fs::path file;
    std::string prefix;  // of the warning; the rest is the system's text
  };
  const Case kCases[] = {
      {regular / "sub" / "app.log", "Warning: cannot create log directory " +
                                        (regular / "sub").string() + ": "},
      {directory, "Warning: cannot open log file " + directory.string() +
                      "; file logging disabled\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.string());
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    Logger::Options options;
    options.file = c.file;
    options.color = false;
    Logger logger(options);
    EXPECT_FALSE(logger.fileOpen());
    const std::string warning = err.text();
    EXPECT_EQ(warning.rfind(c.prefix, 0), 0u) << warning;
    EXPECT_TRUE(warning.ends_with("; file logging disabled\n")) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
    log(logger, LogLevel::Info, "still here");
    EXPECT_EQ(out.text(), "[14:03:07.045] INFO  still here\n");
  }
}

TEST_F(LoggerTest, NoFileMeansNoFileSinkAndNoWarning) {
  Logger logger(Logger::Options{});
  EXPECT_FALSE(logger.fileOpen());
  EXPECT_EQ(err(), "");
}

TEST_F(FileSinkTest, LineLayout) {
  const std::source_location here = std::source_location::current();
  const std::string suffix =
      " (logger_test.cpp:" + std::to_string(here.line()) + ")\n";
  struct Case {
    LogLevel level;
    bool includeSourceLocation;
    std::source_location location;
    std::string expected;
  };
  const Case kCases[] = {
      {LogLevel::Info, false, here,
       "2025-03-09 14:03:07.045 [INFO ] Starting job 'backup'\n"},
      {LogLevel::Debug, true, here,
       "2025-03-09 14:03:07.045 [DEBUG] Starting job 'backup'" + suffix},
      {LogLevel::Error, true, here,
       "2025-03-09 14:03:07.045 [ERROR] Starting job 'backup'" + suffix},
      // Trace never carries the location.
      {LogLevel::Trace, true, here,
       "2025-03-09 14:03:07.045 [TRACE] Starting job 'backup'\n"},
      // A location without data.
      {LogLevel::Warn, true, std::source_location(),
       "2025-03-09 14:03:07.045 [WARN ] Starting job 'backup' (:0)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    fs::remove(path());
    Logger::Options options = fileOptions(0, 3);
    options.includeSourceLocation = c.includeSourceLocation;
    Logger logger(options);
    log(logger, c.level, "Starting job 'backup'", c.location);
    EXPECT_EQ(read(path()), c.expected);
  }
}

TEST_F(FileSinkTest, EmbeddedNewlinesAreWrittenAsTheyAre) {
  Logger logger(fileOptions(0, 3));
  log(logger, LogLevel::Info, "one\ntwo");
  EXPECT_EQ(read(path()), fileLine("INFO ", "one\ntwo"));
}

TEST_F(FileSinkTest, ALineThatReachesTheLimitExactlyDoesNotRotate) {
  Logger logger(fileOptions(2 * fileLineLength("m1"), 3));
  log(logger, LogLevel::Info, "m1");
  log(logger, LogLevel::Info, "m2");
  EXPECT_FALSE(fs::exists(generation(1)));
  log(logger, LogLevel::Info, "m3");
  EXPECT_EQ(read(generation(1)),
            fileLine("INFO ", "m1") + fileLine("INFO ", "m2"));
  EXPECT_EQ(read(path()), fileLine("INFO ", "m3"));
}

TEST_F(FileSinkTest, GenerationsShiftAndTheOldestIsDropped) {
  Logger logger(fileOptions(fileLineLength("m1"), 3));
  log(logger, LogLevel::Info, "m1");
  log(logger, LogLevel::Info, "m2");
  // Only generation 1 exists when this rotation runs.
  log(logger, LogLevel::Info, "m3");
  EXPECT_EQ(read(generation(2)), fileLine("INFO ", "m1"));
  log(logger, LogLevel::Info, "m4");
  log(logger, LogLevel::Info, "m5");
  EXPECT_EQ(read(path()), fileLine("INFO ", "m5"));
  EXPECT_EQ(read(generation(1)), fileLine("INFO ", "m4"));
  EXPECT_EQ(read(generation(2)), fileLine("INFO ", "m3"));
  EXPECT_EQ(read(generation(3)), fileLine("INFO ", "m2"));
  EXPECT_FALSE(fs::exists(generation(4)));
  EXPECT_TRUE(logger.fileOpen());
}

TEST_F(FileSinkTest, NoBackupsRestartsTheLiveFile) {
  Logger logger(fileOptions(fileLineLength("m1"), 0));
  log(logger, LogLevel::Info, "m1");
  log(logger, LogLevel::Info, "m2");
  EXPECT_EQ(read(path()), fileLine("INFO ", "m2"));
  EXPECT_FALSE(fs::exists(generation(1)));
}

TEST_F(FileSinkTest, ALineLongerThanTheLimitRotatesEvenAnEmptyFile) {
  Logger logger(fileOptions(10, 3));
  log(logger, LogLevel::Info, "first");
  EXPECT_EQ(read(path()), fileLine("INFO ", "first"));
  EXPECT_EQ(read(generation(1)), "");
  log(logger, LogLevel::Info, "second");
  EXPECT_EQ(read(path()), fileLine("INFO ", "second"));
  EXPECT_EQ(read(generation(1)), fileLine("INFO ", "first"));
  EXPECT_EQ(read(generation(2)), "");
}

TEST_F(FileSinkTest, AnExistingFileIsAppendedToAndCountsTowardTheLimit) {
  // Room for two new lines, but not beside the old content.
  const std::string old = "an older run of the program\n";
  dir_.writeFile("logs/app.log", old);
  Logger logger(fileOptions(2 * fileLineLength("m1"), 3));
  log(logger, LogLevel::Info, "m1");
  EXPECT_EQ(read(path()), old + fileLine("INFO ", "m1"));
  log(logger, LogLevel::Info, "m2");
  EXPECT_EQ(read(generation(1)), old + fileLine("INFO ", "m1"));
  EXPECT_EQ(read(path()), fileLine("INFO ", "m2"));
}

TEST_F(FileSinkTest, ZeroLimitNeverRotates) {
  Logger logger(fileOptions(0, 3));
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    log(logger, LogLevel::Info, "line " + std::to_string(i));
    expected += fileLine("INFO ", "line " + std::to_string(i));
  }
  EXPECT_EQ(read(path()), expected);
  EXPECT_FALSE(fs::exists(generation(1)));
}

// The live path cannot be opened again after a rotation: the sink closes
// with one warning, and the console carries on.
TEST_F(FileSinkTest, FailedReopenWarnsOnceAndClosesTheFileSink) {
  struct Case {
    const char* name;
    std::uint64_t maxBackups;
    void (*breakPath)(const fs::path& live);
  };
  const Case kCases[] = {
      {"parent directory removed", 3,
       [](const fs::path& live) { fs::remove_all(live.parent_path()); }},
      {"live path replaced by a directory", 0,
       [](const fs::path& live) {
         fs::remove(live);
         fs::create_directories(live / "inside");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    Logger::Options options = fileOptions(fileLineLength("m1"), c.maxBackups);
    options.consoleLevel = LogLevel::Info;
    options.color = false;
    Logger logger(options);
    log(logger, LogLevel::Info, "m1");
    c.breakPath(path());
    log(logger, LogLevel::Info, "m2");
    log(logger, LogLevel::Info, "m3");
    EXPECT_FALSE(logger.fileOpen());
    EXPECT_EQ(err.text(), "Warning: cannot reopen log file " + path().string() +
                              "; file logging disabled\n");
    EXPECT_EQ(out.text(),
              "[14:03:07.045] INFO  m1\n[14:03:07.045] INFO  m2\n"
              "[14:03:07.045] INFO  m3\n");
    fs::remove_all(path().parent_path());
  }
}

// Many threads through one logger: every line lands whole in exactly one
// generation, and none goes missing.
TEST_F(FileSinkTest, ConcurrentLinesStayWholeAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 400;
  constexpr std::uint64_t kLimit = 4096;
  Logger logger(fileOptions(kLimit, 200));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        logger.info("thread " + std::to_string(t) + " line " +
                    std::to_string(i) + " padding-padding-padding");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      expected.insert("thread " + std::to_string(t) + " line " +
                      std::to_string(i));
    }
  }
  const std::string prefix = "9999-99-99 99:99:99.999 [INFO ] ";
  const std::string suffix = " padding-padding-padding";
  std::set<std::string> seen;
  std::size_t total = 0;
  int generations = 0;
  for (int n = 0; fs::exists(n == 0 ? path() : generation(n)); ++n) {
    ++generations;
    const std::string content = read(n == 0 ? path() : generation(n));
    EXPECT_LE(content.size(), kLimit);
    ASSERT_TRUE(content.empty() || content.back() == '\n');
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      const std::string line = content.substr(start, end - start);
      ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
      ASSERT_EQ(maskDigits(line.substr(0, prefix.size())), prefix) << line;
      ASSERT_TRUE(line.ends_with(suffix)) << line;
      seen.insert(line.substr(prefix.size(),
                              line.size() - prefix.size() - suffix.size()));
      ++total;
      start = end + 1;
    }
  }
  EXPECT_GT(generations, 2);
  EXPECT_EQ(total, expected.size());
  EXPECT_EQ(seen, expected);
}

}  // namespace
