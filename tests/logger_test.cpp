/*
 * Exercises the logger through its public interface and checks, byte for byte, what reaches the
 * console streams and the log file. Most tests pin the clock and the time zone, log through the
 * access struct below and then compare captured streams or files read back from a temporary
 * directory. The fixtures build on one another: the base captures the console, one derived fixture
 * adds a file sink with numbered generations, another adds a small mounted file system that can be
 * filled up. Time-driven behaviour, such as retries and path checks, is reached by passing later
 * time points instead of sleeping. Tests that redirect real descriptors store their results in
 * locals first and assert after the redirection has ended.
 */
#include "logger.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console.h"
#include "log_file.h"
#include "test_util.h"
#include "text.h"
#include "time_util.h"

// Reaches the logger's internal entry point so that lines carry a fixed time.
struct LoggerTestAccess {
  // The arguments are reordered so that the ones a test seldom needs can default. A defaulted
  // location is evaluated where the call is written, so a line carries the position of the test's
  // call. `bytesCut` counts bytes that the producer left out before the logger saw the message.
  static void logAt(
      Logger& logger, LogLevel level, std::string_view message,
      timeutil::TimePoint time,
      const std::source_location& location = std::source_location::current(),
      std::string_view job = {}, std::uint64_t bytesCut = 0) {
    logger.logAt(level, message, bytesCut, job, time, location);
  }
  // Plays one turn of the event loop at a chosen time, so that a retry that is due a second later
  // runs without waiting.
  static void serviceAt(Logger& logger, timeutil::TimePoint time) {
    logger.serviceAt(time);
  }
};

namespace {

using testutil::CaptureStream;

namespace fs = std::filesystem;
using testutil::TempDir;

// Off is missing because it is only a threshold: a message logged at Off goes to no sink.
constexpr LogLevel kMessageLevels[] = {LogLevel::Trace, LogLevel::Debug,
                                       LogLevel::Info, LogLevel::Warn,
                                       LogLevel::Error};

// 2025-03-09 14:03:07.045 UTC.
const timeutil::TimePoint kFixedTime =
    timeutil::TimePoint(std::chrono::seconds(1741528987)) +
    std::chrono::milliseconds(45);

// Length of "2025-03-09 14:03:07.045 [INFO ] " + message + "\n".
std::uint64_t fileLineLength(std::string_view message) {
  // The 32 are 23 for the time, a space, 7 for the bracketed badge and a space. "m1" therefore
  // takes 32 + 2 + 1 = 35 bytes, and the rotation tests build their size limits from such sums. It
  // holds for one-line messages only, since each continuation line gains a tab in the file.
  return 32 + message.size() + 1;
}

// The badge must come padded to five characters, "INFO " and not "INFO", or the text no longer
// matches the file's fixed columns.
std::string fileLine(std::string_view badge, std::string_view message) {
  return "2025-03-09 14:03:07.045 [" + std::string(badge) + "] " +
         std::string(message) + "\n";
}

// One record of the log file: continuation lines (those starting with a
// tab) belong to the record above them.
struct Record {
  std::string time;
  std::string badge;
  std::string message;
  // Lets whole vectors of records be compared in one expectation.
  bool operator==(const Record&) const = default;
};

// Undoes the file layout: a continuation line loses its tab and is joined to the message above
// with a newline. A line that fits neither form is kept as an "unparsable" record instead of being
// skipped, so torn or foreign text makes a comparison fail.
std::vector<Record> parseRecords(const std::string& text) {
  std::vector<Record> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // A tab line with no record above it has nothing to join, so it falls through and ends up as
    // unparsable.
    if (!line.empty() && line[0] == '\t' && !records.empty()) {
      records.back().message += "\n" + line.substr(1);
    } else if (line.size() >= 31 && line.compare(23, 2, " [") == 0 &&
               line.compare(30, 2, "] ") == 0) {
      // Columns 0 to 22 hold the time, 23 and 24 the " [", 25 to 29 the badge, 30 and 31 the "] ",
      // and the message starts at 32. The size test in the condition keeps `compare` from being
      // given a position beyond the end, which would throw.
      records.push_back(
          {line.substr(0, 23), line.substr(25, 5), line.substr(32)});
    } else {
      records.push_back({"", "", "unparsable: " + line});
    }
  }
  return records;
}

// Points standard output or standard error at `fd` for one scope. Nothing
// may be asserted inside it: gtest would write into `fd`.
class ScopedDescriptor {
 public:
  // The old target is duplicated in the initializer list, before dup2 replaces it; the other way
  // round there would be nothing left to restore.
  ScopedDescriptor(int target, int fd)
      : target_(target), saved_(::dup(target)) {
    // Text that is still buffered belongs to the old target, so it has to leave before the
    // descriptor changes underneath the streams.
    std::cout.flush();
    std::fflush(nullptr);
    ::dup2(fd, target_);
  }
  ~ScopedDescriptor() {
    // What was buffered during the scope must go out while the target still points at `fd`;
    // flushed after the restore it would land on the real stream.
    std::cout.flush();
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  // A copy would restore the target and close the saved descriptor a second time.
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

 private:
  int target_;
  int saved_;
};

// Sets one environment variable for a scope, or removes it when `value` is null, and afterwards
// brings back the earlier state, including that of not being set at all.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied because the pointer from getenv may no longer be valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass string
  // literals.
  const char* name_;
  // Empty when the variable did not exist before, which is how the destructor chooses between
  // setting and unsetting.
  std::optional<std::string> previous_;
};

// Builds "device:inode" in decimal, the form JOURNAL_STREAM uses: device 13 and inode 4711 give
// "13:4711". Empty if the descriptor cannot be examined.
std::string fileIdentity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Takes what a pipe holds right now. The descriptor must be non-blocking: the loop ends when read
// reports end of file or an error, which includes "would block", whereas a blocking read would
// wait for as long as a writer stays open.
std::string readAvailable(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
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
  // The default location is resolved at the test's own call and handed on, so that the line number
  // is the test's and not the one of this helper.
  void log(
      Logger& logger, LogLevel level, std::string_view message,
      const std::source_location& location = std::source_location::current()) {
    LoggerTestAccess::logAt(logger, level, message, kFixedTime, location);
  }

  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

  // Members are destroyed in reverse order: the directory goes first, then the streams are given
  // back, and the time zone is restored last. Loggers that are locals of a test body are gone
  // before that.
  testutil::ScopedTimeZone zone_{"UTC"};
  CaptureStream out_{std::cout};
  CaptureStream err_{std::cerr};
  TempDir dir_;
};

// The file sink alone, in a temporary directory.
class FileSinkTest : public LoggerTest {
 protected:
  // A `maxFileSize` of 0 means no limit, and a `maxBackups` of 0 means that a rotation keeps no
  // older generation. Trace as the file level lets each message level through.
  Logger::Options fileOptions(std::uint64_t maxFileSize,
                              std::uint64_t maxBackups) const {
    Logger::Options options = testutil::quietLoggerOptions(path());
    options.fileLevel = LogLevel::Trace;
    options.maxFileSize = maxFileSize;
    options.maxBackups = maxBackups;
    return options;
  }

  // The "logs" directory is not made here, so opening the logger has to create it.
  fs::path path() const { return dir_.path() / "logs" / "app.log"; }
  // Generation 1, "app.log.1", is the most recently rotated file; higher numbers are older.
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
  // "warning" is accepted beside "warn" and gives the same level, although the level's own name is
  // WARN.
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
  // Prefixes, surrounding blanks and near names must all fail. The last entry starts with a letter
  // outside ASCII, which must not be folded to a plain I. The error repeats the text as typed, so
  // "Verbose" keeps its capital.
  constexpr const char* kRejected[] = {
      "", " info", "info ", "Verbose", "err", "inf", "w", "fatal", "ÏNFO"};
  for (const char* text : kRejected) {
    SCOPED_TRACE(text);
    testutil::expectThrowMessage<std::invalid_argument>(
        [&] { logLevelFromString(text); },
        std::string("Unknown log level: ") + text);
  }
}

// The name has its natural length while the badge is padded to five, which keeps the columns of
// both sinks aligned: "WARN" against "WARN ".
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
  // The switch has to be on, or paint would add no escapes and the styles could not be told apart.
  // Off has an empty style, so its "X" stays bare even then.
  testutil::ScopedColor color(true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLevelName(c.level), c.name);
    EXPECT_EQ(levelBadge(c.level), c.badge);
    EXPECT_EQ(console::paint("X", levelStyle(c.level)), c.paintedX);
  }
}

// The two blanks after INFO are the badge's padding and the separator. An empty message still
// leaves that separator, hence "DEBUG " before the newline. Unlike the file, the console puts no
// tab before the second line of a message.
TEST_F(LoggerTest, PlainConsoleLineLayout) {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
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
  // The switch is turned on after the logger was built, so colour has to follow the switch at the
  // time a line is written, not at construction.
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

// One decision: the console's colour switch, which main sets from the
// terminal and --no-color.
TEST_F(LoggerTest, ConsoleIsPlainWhileTheColourSwitchIsOff) {
  Logger logger(Logger::Options{});
  testutil::ScopedColor color(false);
  log(logger, LogLevel::Info, "i");
  log(logger, LogLevel::Error, "e");
  EXPECT_EQ(out(), "[14:03:07.045] INFO  i\n");
  EXPECT_EQ(err(), "[14:03:07.045] ERROR e\n");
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
    // These hide the fixture's captures, so each case starts with empty streams.
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    const fs::path file = dir_.path() / "thresholds.log";
    // The logger appends to a file that exists, so the lines of the previous case would otherwise
    // be counted again.
    fs::remove(file);
    Logger::Options options;
    options.file = file;
    options.consoleLevel = c.consoleLevel;
    options.fileLevel = c.fileLevel;
    Logger logger(options);
    std::string expectedOut, expectedErr, expectedFile;
    // Works out the three expected texts beside the logging. With console=Warn and file=Error, the
    // Warn message appears on standard error only, the Error message on standard error and in the
    // file, and the other three nowhere.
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
    // Read while the logger is still alive and without a flush: outside a batch, a line must be in
    // the file when the call returns.
    EXPECT_EQ(testutil::readFile(file), expectedFile);
  }
}

// Off ranks above Error, so the comparison with a threshold alone would let a message at Off
// through both sinks. It has to be turned away separately.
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

// These calls take the real time, so digits are masked and only the shape of the clock is
// compared. Order can be checked only within each stream, because Warn and Error go to a different
// one.
TEST_F(LoggerTest, PublicOperationsUseTheirLevelAndTheClock) {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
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
  // A regular file used as a parent makes creating the directory fail, while a directory given as
  // the log file makes the open fail. Together they cover both stages of setting up the sink.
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
                      ": Is a directory; file logging disabled\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.string());
    CaptureStream out(std::cout);
    CaptureStream err(std::cerr);
    Logger::Options options;
    options.file = c.file;
    Logger logger(options);
    EXPECT_FALSE(logger.fileOpen());
    const std::string warning = err.text();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the warning begins with the prefix.
    EXPECT_EQ(warning.rfind(c.prefix, 0), 0u) << warning;
    EXPECT_TRUE(warning.ends_with("; file logging disabled\n")) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
    // Losing the file sink must leave the console sink working.
    log(logger, LogLevel::Info, "still here");
    EXPECT_EQ(out.text(), "[14:03:07.045] INFO  still here\n");
  }
}

// A default Options names no file. That is a choice and not a failure, so it must stay silent.
TEST_F(LoggerTest, NoFileMeansNoFileSinkAndNoWarning) {
  Logger logger(Logger::Options{});
  EXPECT_FALSE(logger.fileOpen());
  EXPECT_EQ(err(), "");
}

TEST_F(FileSinkTest, LineLayout) {
  // Taken once and used both for the expected suffix and for the logged location, so the two
  // cannot drift apart when lines are added to the test.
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
    // Starts each case from a missing file; otherwise the line would be appended to the one
    // before.
    fs::remove(path());
    Logger::Options options = fileOptions(0, 3);
    options.includeSourceLocation = c.includeSourceLocation;
    Logger logger(options);
    log(logger, c.level, "Starting job 'backup'", c.location);
    EXPECT_EQ(read(path()), c.expected);
  }
}

TEST_F(FileSinkTest, LinesThatContinueAMessageStartWithATab) {
  Logger logger(fileOptions(0, 3));
  log(logger, LogLevel::Info, "one\ntwo\n\nfour\n");
  // Each newline in the message is followed by a tab in the file. The empty line becomes a lone
  // tab, and so does the empty rest after the final newline, so no part of the message starts at
  // column 0.
  EXPECT_EQ(read(path()), fileLine("INFO ", "one\n\ttwo\n\t\n\tfour\n\t"));
}

TEST_F(FileSinkTest, ALineThatReachesTheLimitExactlyDoesNotRotate) {
  // The limit is 2 * 35 = 70 bytes. m1 and m2 fill it to exactly 70 and stay together; m3 would
  // make 105, so the file is rotated before m3 is written.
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
  // With room for one line of 35 bytes, each line after the first causes one rotation.
  Logger logger(fileOptions(fileLineLength("m1"), 3));
  log(logger, LogLevel::Info, "m1");
  log(logger, LogLevel::Info, "m2");
  // Only generation 1 exists when this rotation runs.
  log(logger, LogLevel::Info, "m3");
  EXPECT_EQ(read(generation(2)), fileLine("INFO ", "m1"));
  log(logger, LogLevel::Info, "m4");
  // After m4 the generations 1 to 3 hold m3, m2 and m1. This rotation moves m3 and m2 up by one,
  // puts m4 into generation 1 and drops m1.
  log(logger, LogLevel::Info, "m5");
  EXPECT_EQ(read(path()), fileLine("INFO ", "m5"));
  EXPECT_EQ(read(generation(1)), fileLine("INFO ", "m4"));
  EXPECT_EQ(read(generation(2)), fileLine("INFO ", "m3"));
  EXPECT_EQ(read(generation(3)), fileLine("INFO ", "m2"));
  EXPECT_FALSE(fs::exists(generation(4)));
  EXPECT_TRUE(logger.fileOpen());
}

// Without backups a rotation discards the old content, so only the newest line remains.
TEST_F(FileSinkTest, NoBackupsRestartsTheLiveFile) {
  Logger logger(fileOptions(fileLineLength("m1"), 0));
  log(logger, LogLevel::Info, "m1");
  log(logger, LogLevel::Info, "m2");
  EXPECT_EQ(read(path()), fileLine("INFO ", "m2"));
  EXPECT_FALSE(fs::exists(generation(1)));
}

TEST_F(FileSinkTest, ALineLongerThanTheLimitRotatesEvenAnEmptyFile) {
  // "first" takes 38 bytes against a limit of 10. The size is checked before writing, and 0 + 38
  // is already too much, so the empty file is rotated and leaves an empty generation 1. The next
  // line moves that empty file on to generation 2.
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
  // The old content is 28 bytes and the limit 70. With m1 the file reaches 63 and is kept, but m2
  // would bring it to 98. Had the old bytes been ignored, m2 would still have fitted.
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

// Lines gathered into one write rotate as they would one by one: between
// records (a message of several lines stays in one file), with each file
// within the limit, and none lost or doubled.
TEST_F(FileSinkTest, GatheredRecordsRotateBetweenRecords) {
  // A three-line record such as the first takes 66 bytes and a plain one 41 or 42, about 2,000
  // bytes in all. That needs at least seven files, while twenty backups are enough that no
  // generation is dropped.
  constexpr std::uint64_t kLimit = 300;
  Logger logger(fileOptions(kLimit, 20));
  std::vector<Record> logged;
  {
    // Ends with the enclosing scope, which is when the gathered records must be written.
    const LogBatch batch(logger);
    for (int i = 0; i < 40; ++i) {
      std::string message = "record " + std::to_string(i);
      if (i % 3 == 0) message += "\nsecond line\nthird line";
      log(logger, LogLevel::Info, message);
      logged.push_back({"2025-03-09 14:03:07.045", "INFO ", message});
    }
    EXPECT_EQ(read(path()), "") << "written before the batch ended";
  }
  std::vector<Record> onDisk;
  // Goes from the oldest generation down to the live file, so that the joined records come out in
  // the order of logging.
  for (int n = 20; n >= 0; --n) {
    const fs::path file = n == 0 ? path() : generation(n);
    if (!fs::exists(file)) continue;
    const std::string text = read(file);
    SCOPED_TRACE(file.string());
    EXPECT_LE(text.size(), kLimit);
    // A file that starts inside a record parses as an unparsable one.
    for (const Record& record : parseRecords(text)) onDisk.push_back(record);
  }
  // Shows that the batch really was split over several files; otherwise the size check would prove
  // little.
  EXPECT_TRUE(fs::exists(generation(5)));
  EXPECT_EQ(onDisk, logged);
}

// What a batch gathers reaches the sinks at writeBatch, at an Error line,
// once it passes the byte threshold, and at the batch's end; lines of
// another thread are written at once, after what was gathered before them.
TEST_F(FileSinkTest, ABatchWritesAtItsPointsAndOtherThreadsAtOnce) {
  Logger logger(fileOptions(0, 0));
  std::string expected;
  // Logs a line and adds its file form to `expected`, so that at each point the test need only ask
  // whether the file has caught up.
  const auto logged = [&](LogLevel level, std::string_view badge,
                          const std::string& message) {
    log(logger, level, message);
    expected += fileLine(badge, message);
  };
  logger.beginBatch();
  logged(LogLevel::Info, "INFO ", "gathered");
  logged(LogLevel::Warn, "WARN ", "still gathered");
  EXPECT_EQ(read(path()), "");
  logger.writeBatch();
  EXPECT_EQ(read(path()), expected);

  logged(LogLevel::Info, "INFO ", "before the error");
  logged(LogLevel::Error, "ERROR", "an error");
  EXPECT_EQ(read(path()), expected);

  logged(LogLevel::Debug, "DEBUG", "before the other thread");
  // Joined at once, so `expected` is never touched by two threads at the same time. Being on
  // another thread, the line must not wait for the batch, and the Debug line gathered earlier must
  // be written ahead of it.
  std::thread([&] {
    logged(LogLevel::Info, "INFO ", "another thread");
  }).join();
  EXPECT_EQ(read(path()), expected);

  const std::string big(1000, 'b');
  const std::size_t before = read(path()).size();
  // Each line takes 1,033 bytes. The file stays at its old size until the gathered bytes pass the
  // threshold and are written, and that growth ends the loop.
  while (read(path()).size() == before) {
    logged(LogLevel::Info, "INFO ", big);
  }
  EXPECT_GE(read(path()).size(), Logger::kBatchBytes);
  logged(LogLevel::Info, "INFO ", "last");
  // Nothing before this call forces the last line out, so the end of the batch has to write it.
  logger.endBatch();
  EXPECT_EQ(read(path()), expected);
}

// The clock texts of a second are made again when the zone changes within
// it.
TEST_F(LoggerTest, AZoneChangeWithinASecondShowsTheNewZone) {
  Logger logger(testutil::quietLoggerOptions(dir_.path() / "zones.log"));
  log(logger, LogLevel::Info, "in UTC");
  {
    // Daylight time in this zone starts at 2:00 local time on this very date, so 14:03 UTC is
    // 10:03, four hours behind. The instant is the same as for the line above: clock text
    // remembered by the second alone would still say 14:03.
    const testutil::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    log(logger, LogLevel::Info, "in New York");
  }
  log(logger, LogLevel::Info, "back in UTC");
  EXPECT_EQ(testutil::readFile(dir_.path() / "zones.log"),
            "2025-03-09 14:03:07.045 [INFO ] in UTC\n"
            "2025-03-09 10:03:07.045 [INFO ] in New York\n"
            "2025-03-09 14:03:07.045 [INFO ] back in UTC\n");
}

// The live path cannot be made again at a rotation: one warning with the
// reason, the lines are kept, and the file takes them once it can.
TEST_F(FileSinkTest, FailedReopenIsRetriedAndLosesNoLine) {
  // Room for one line and no backups, so m2 needs a rotation, and with it the live path has to be
  // opened again.
  Logger::Options options = fileOptions(fileLineLength("m1"), 0);
  options.consoleLevel = LogLevel::Info;
  Logger logger(options);
  log(logger, LogLevel::Info, "m1");
  fs::remove(path());
  // A directory in place of the file makes the open fail with a known error text. The entry inside
  // keeps it from being removed as an empty directory.
  fs::create_directories(path() / "inside");
  log(logger, LogLevel::Info, "m2");
  // Half a second later the retry is not yet due, so m3 joins m2 in waiting and causes no second
  // warning.
  LoggerTestAccess::logAt(logger, LogLevel::Info, "m3",
                          kFixedTime + std::chrono::milliseconds(500));
  // The sink counts as open while it waits for its file; false would mean that file logging had
  // been given up.
  EXPECT_TRUE(logger.fileOpen());
  EXPECT_TRUE(logger.needsService());
  // The retry is due one second after the failure at the fixed time, and m3, logged in between,
  // must not push it back.
  EXPECT_EQ(logger.nextServiceTime(), kFixedTime + std::chrono::seconds(1));
  EXPECT_EQ(err(), "Warning: cannot reopen log file " + path().string() +
                       ": Is a directory; retrying\n");

  fs::remove_all(path());
  // Nothing is logged: the event loop's call does the retry.
  LoggerTestAccess::serviceAt(logger, kFixedTime + std::chrono::seconds(1));
  EXPECT_FALSE(logger.needsService());
  EXPECT_EQ(logger.nextServiceTime(), std::nullopt);
  // Each line still rotates the one before it away, as the limit asks.
  EXPECT_EQ(read(path()), "2025-03-09 14:03:07.545 [INFO ] m3\n");
  EXPECT_EQ(err(), "Warning: cannot reopen log file " + path().string() +
                       ": Is a directory; retrying\nLog file " +
                       path().string() + " is written again\n");
  // The console shows all three lines, each once and at its own time, whatever happens to the
  // file.
  EXPECT_EQ(out(),
            "[14:03:07.045] INFO  m1\n[14:03:07.045] INFO  m2\n"
            "[14:03:07.545] INFO  m3\n");
}

TEST_F(FileSinkTest, LinesWaitingForTheFileAreTriedOnceMoreAtTheEnd) {
  {
    Logger logger(fileOptions(fileLineLength("m1"), 0));
    log(logger, LogLevel::Info, "m1");
    fs::remove(path());
    fs::create_directories(path() / "inside");
    log(logger, LogLevel::Info, "m2");
    // The path is free again but no service call follows, so only the logger's destructor is left
    // to write m2.
    fs::remove_all(path());
  }
  EXPECT_EQ(read(path()), fileLine("INFO ", "m2"));
}

// Lines beyond what the sink keeps for a failed file are counted, and the
// file says how many are missing where they are missing.
TEST_F(FileSinkTest, LinesBeyondTheBacklogAreCountedInTheFile) {
  using std::chrono::seconds;
  Logger logger(fileOptions(0, 0));
  log(logger, LogLevel::Info, "first");
  // "first" goes away with the removed file, which is why it is missing from the expected text
  // below.
  fs::remove(path());
  fs::create_directories(path() / "inside");
  // The next path check finds a directory where the file was.
  LoggerTestAccess::logAt(logger, LogLevel::Info, "m", kFixedTime + seconds(1));
  const std::string padding(1000, 'p');
  const std::size_t fitting =
      (LogFile::kBacklogBytes - fileLineLength("m")) / fileLineLength(padding);
  for (std::size_t i = 0; i < fitting + 9; ++i) {
    LoggerTestAccess::logAt(logger, LogLevel::Info, padding,
                            kFixedTime + seconds(1));
  }
  fs::remove_all(path());
  // The retry is due by now. The kept lines must be written first with their own times, then the
  // notice about the gap, then this line, so that the file stays in the order of logging.
  LoggerTestAccess::logAt(logger, LogLevel::Info, "last",
                          kFixedTime + seconds(3));
  const std::string text = read(path());
  std::string expected = "2025-03-09 14:03:08.045 [INFO ] m\n";
  for (std::size_t i = 0; i < fitting; ++i) {
    expected += "2025-03-09 14:03:08.045 [INFO ] " + padding + "\n";
  }
  expected +=
      "2025-03-09 14:03:10.045 [WARN ] 9 log line(s) lost while the log file "
      "could not be written\n"
      "2025-03-09 14:03:10.045 [INFO ] last\n";
  // Compared inside EXPECT_TRUE so that a failure prints the two ends of the text and not the
  // whole backlog.
  EXPECT_TRUE(text == expected)
      << text.substr(0, 200) << " ... " << text.substr(text.size() - 200);
  EXPECT_THAT(err(), testing::EndsWith(" is written again; 9 line(s) lost\n"));
}

// Many threads through one logger: every line lands whole in exactly one
// generation, and none goes missing.
TEST_F(FileSinkTest, ConcurrentLinesStayWholeAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 400;
  constexpr std::uint64_t kLimit = 4096;
  // 3,200 lines of at most 74 bytes need about 60 files of 4,096 bytes. With 200 backups no
  // generation is dropped, so a missing line can only be one the logger lost.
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
  // The set finds missing or garbled lines, and the plain count beside it finds lines written
  // twice, which a set would hide.
  std::set<std::string> seen;
  std::size_t total = 0;
  int generations = 0;
  // Starts at the live file and stops at the first number that does not exist, which relies on
  // generations being numbered without gaps.
  for (int n = 0; fs::exists(n == 0 ? path() : generation(n)); ++n) {
    ++generations;
    const std::string content = read(n == 0 ? path() : generation(n));
    EXPECT_LE(content.size(), kLimit);
    // Must stop the test on failure: the loop below takes it for granted that a newline follows
    // each line, and without one the search would give no usable end.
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
  // Without several rotations the test would say nothing about lines at the file boundaries.
  EXPECT_GT(generations, 2);
  EXPECT_EQ(total, expected.size());
  EXPECT_EQ(seen, expected);
}

// --- Bounded and visible messages ------------------------------------------

TEST_F(LoggerTest, LongMessagesAreCutOnAWholeCharacterAndCounted) {
  // The cap applies to the text as shown, before the note about the cut is added, while the note
  // counts bytes of the original message.
  constexpr std::size_t kMax = Logger::kMaxMessageBytes;
  struct Case {
    const char* name;
    std::string message;
    std::uint64_t bytesCut;  // already left out by the producer
    std::string shown;
  };
  const Case kCases[] = {
      {.name = "exactly the cap",
       .message = std::string(kMax, 'a'),
       .bytesCut = 0,
       .shown = std::string(kMax, 'a')},
      {.name = "over the cap",
       .message = std::string(kMax + 10, 'a'),
       .bytesCut = 0,
       .shown = std::string(kMax, 'a') + " \u2026 (10 bytes cut)"},
      {.name = "a character across the cap",
       .message = std::string(kMax - 1, 'a') + "\u00e9",
       .bytesCut = 0,
       .shown = std::string(kMax - 1, 'a') + " \u2026 (2 bytes cut)"},
      {.name = "an escape across the cap",
       .message = std::string(kMax - 2, 'a') + "\x1b",
       .bytesCut = 0,
       .shown = std::string(kMax - 2, 'a') + " \u2026 (1 bytes cut)"},
      {.name = "cut by the producer inside a character",
       .message = "abc\xe2\x94",
       .bytesCut = 100,
       .shown = "abc \u2026 (102 bytes cut)"},
      {.name = "cut by the producer only",
       .message = "short",
       .bytesCut = 5,
       .shown = "short \u2026 (5 bytes cut)"},
  };
  // For the two-byte character across the cap, only one byte is too many but both go, so the note
  // says 2. The escape is one byte that would be shown as four characters, kMax + 2 in all, so it
  // is dropped whole and counted as 1. An unfinished character of 2 bytes after a producer's cut
  // of 100 gives 102.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "cut.log");
    CaptureStream out(std::cout);
    Logger::Options options;
    options.file = dir_.path() / "cut.log";
    Logger logger(options);
    LoggerTestAccess::logAt(logger, LogLevel::Info, c.message, kFixedTime,
                            std::source_location::current(), "job", c.bytesCut);
    // Compared as a plain truth value so that a failure does not print texts as long as the cap.
    EXPECT_TRUE(out.text() == "[14:03:07.045] INFO  " + c.shown + "\n");
    EXPECT_TRUE(testutil::readFile(options.file) == fileLine("INFO ", c.shown));
  }
}

// Escapes, CR, NUL and a record forged after a newline, in a job's name and
// in messages: the file read record by record holds exactly what was
// logged, and the console shows the same text with its newlines.
TEST_F(LoggerTest, NoMessageCanForgeARecordOrDriveTheTerminal) {
  using namespace std::string_literals;
  // Holds an escape and a bell, the start and end of a sequence that sets a terminal's title.
  const std::string job = "evil\x1b]0;pwned\x07";
  struct Entry {
    LogLevel level;
    std::string message;
    std::string shown;
  };
  const Entry kEntries[] = {
      {LogLevel::Info, "Job '" + job + "' finished in 1.0 ms",
       "Job 'evil\\x1b]0;pwned\\x07' finished in 1.0 ms"},
      {LogLevel::Error, "boom\r2025-03-09 14:03:07.045 [INFO ] hidden",
       "boom\\r2025-03-09 14:03:07.045 [INFO ] hidden"},
      {LogLevel::Warn,
       "a\n2025-03-09 14:03:07.045 [ERROR] forged\n"
       "2025-03-09 14:03:07.045 [ERROR] forged too",
       "a\n2025-03-09 14:03:07.045 [ERROR] forged\n"
       "2025-03-09 14:03:07.045 [ERROR] forged too"},
      {LogLevel::Info, "nul\0 tab\t\x1b[2J\xc2\x9b"s,
       "nul\\0 tab\t\\x1b[2J\\u009b"},
  };
  Logger::Options options;
  options.file = dir_.path() / "forged.log";
  options.consoleLevel = LogLevel::Trace;
  Logger logger(options);
  std::vector<Record> expected;
  std::string expectedOut;
  std::string expectedErr;
  for (const Entry& e : kEntries) {
    LoggerTestAccess::logAt(logger, e.level, e.message, kFixedTime,
                            std::source_location::current(), job);
    expected.push_back(
        {"2025-03-09 14:03:07.045", levelBadge(e.level), e.shown});
    (e.level >= LogLevel::Warn ? expectedErr : expectedOut) +=
        "[14:03:07.045] " + levelBadge(e.level) + " " + e.shown + "\n";
  }
  // The forged header starts with a tab in the file, so parsing joins it to the message it came
  // from. A forgery that succeeded would show up as an additional record.
  EXPECT_EQ(parseRecords(testutil::readFile(options.file)), expected);
  EXPECT_EQ(out(), expectedOut);
  EXPECT_EQ(err(), expectedErr);
}

// --- Console formats ---------------------------------------------------------

TEST(LogFormatFromString, AcceptsTheThreeNamesExactly) {
  EXPECT_EQ(logFormatFromString("text"), LogFormat::Text);
  EXPECT_EQ(logFormatFromString("json"), LogFormat::Json);
  EXPECT_EQ(logFormatFromString("journal"), LogFormat::Journal);
  // Unlike the level names, the format names are matched with their case.
  for (const char* text : {"", "JSON", "auto", " text"}) {
    SCOPED_TRACE(text);
    testutil::expectThrowMessage<std::invalid_argument>(
        [&] { logFormatFromString(text); },
        std::string("Unknown log format: ") + text);
  }
}

TEST_F(LoggerTest, JsonLinesCarryTimeLevelMessageAndJob) {
  // On this date the zone is still on standard time, so 14:03 UTC becomes 15:03 with the offset
  // +01:00.
  testutil::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  testutil::ScopedColor color(true);  // JSON is never painted
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  options.format = LogFormat::Json;
  Logger logger(options);
  EXPECT_EQ(logger.format(), LogFormat::Json);
  log(logger, LogLevel::Info, "Scheduler started");
  LoggerTestAccess::logAt(logger, LogLevel::Warn, "[backup] \"quoted\"\nnext",
                          kFixedTime, std::source_location::current(),
                          "backup");
  log(logger, LogLevel::Debug, "bad \xff utf-8 \x1b");
  // Parses each line on its own, so a message whose newline were written raw would split into two
  // broken documents and throw.
  const auto lines = [](const std::string& text) {
    std::vector<nlohmann::json> parsed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      parsed.push_back(nlohmann::json::parse(line));
    }
    return parsed;
  };
  const auto outLines = lines(out());
  const auto errLines = lines(err());
  // JSON uses the same streams as text: Info and Debug on standard output, Warn on standard error.
  ASSERT_EQ(outLines.size(), 2u);
  ASSERT_EQ(errLines.size(), 1u);
  EXPECT_EQ(outLines[0], nlohmann::json::parse(R"({
      "time": "2025-03-09T15:03:07.045+01:00", "level": "info",
      "message": "Scheduler started"})"));
  // "job" appears only when a job name was given; the Info line above is expected without the key.
  EXPECT_EQ(errLines[0], nlohmann::json::parse(R"({
      "time": "2025-03-09T15:03:07.045+01:00", "level": "warn",
      "message": "[backup] \"quoted\"\nnext", "job": "backup"})"));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, while the escape becomes the visible
  // characters \x1b, a backslash included, as in the other formats.
  EXPECT_EQ(outLines[1]["message"], "bad \ufffd utf-8 \\x1b");
  EXPECT_EQ(out().find("\x1b"), std::string::npos);
}

// The logger's own warnings are lines of the chosen format too, so that a
// reader of JSON or of the journal can take every line.
TEST_F(LoggerTest, FileWarningsFollowTheConsoleFormat) {
  const fs::path directory = dir_.path() / "a-directory";
  fs::create_directory(directory);
  const std::string warning = "Warning: cannot open log file " +
                              directory.string() +
                              ": Is a directory; file logging disabled";
  for (LogFormat format :
       {LogFormat::Text, LogFormat::Json, LogFormat::Journal}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Must exist before the logger, because the warning is written while the logger is being
    // constructed.
    CaptureStream err(std::cerr);
    Logger::Options options;
    options.file = directory;
    options.format = format;
    Logger logger(options);
    switch (format) {
      case LogFormat::Json: {
        const auto line = nlohmann::json::parse(err.text());
        EXPECT_EQ(line["level"], "warn");
        EXPECT_EQ(line["message"], warning);
        break;
      }
      case LogFormat::Journal:
        EXPECT_EQ(err.text(), "<4>WARN  " + warning + "\n");
        break;
      default:
        // In text form the logger's own warning stands alone, with neither clock nor badge.
        EXPECT_EQ(err.text(), warning + "\n");
    }
  }
}

TEST_F(LoggerTest, JournalLinesCarryThePriorityAndNoClockOrColour) {
  testutil::ScopedColor color(true);
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  options.format = LogFormat::Journal;
  Logger logger(options);
  for (LogLevel level : kMessageLevels) log(logger, level, "m");
  log(logger, LogLevel::Error, "traceback\nline 2");
  // The numbers are syslog priorities: 7 debug, 6 info, 4 warning, 3 error. Trace shares 7 with
  // Debug, so only the badge tells them apart.
  EXPECT_EQ(out(), "<7>TRACE m\n<7>DEBUG m\n<6>INFO  m\n");
  // The journal takes each line as an entry of its own, so the second line of a message repeats
  // the priority, but not the badge; without it that line would lose its level.
  EXPECT_EQ(err(), "<4>WARN  m\n<3>ERROR m\n<3>ERROR traceback\n<3>line 2\n");
}

TEST(JournalStream, NamesTheFileOpenAtTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string identity = fileIdentity(fds[1]);
  EXPECT_TRUE(journalStreamNames(identity, fds[1]));
  // On Linux both ends of a pipe share one inode, so the read end would match too. Standard input
  // serves as the other file, or standard output if the pipe itself was given descriptor 0.
  EXPECT_FALSE(journalStreamNames(identity, fds[0] == 0 ? 1 : 0));
  // Covers empty parts, extra characters before and after, a missing inode and a device number too
  // large for 64 bits. A malformed value must count as no match.
  for (const std::string& bad :
       {std::string(""), std::string(":"), identity + "x", " " + identity,
        identity.substr(0, identity.find(':')),
        "99999999999999999999999" + identity}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(journalStreamNames(bad, fds[1]));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Under a service manager's journal the format needs no option; an
// explicit text keeps the plain text lines there.
TEST(LoggerFormat, AutoFollowsJournalStreamUnlessTextIsChosen) {
  testutil::TempDir dir;
  const fs::path console = dir.path() / "console.txt";
  // A regular file stands in for the journal's stream; what matters is that JOURNAL_STREAM names
  // the same device and inode as standard output.
  const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Filled inside the redirection and checked after it, because a failing expectation would print
  // into the file.
  LogFormat underJournal{}, chosenText{}, elsewhere{};
  {
    const ScopedDescriptor redirect(STDOUT_FILENO, fd);
    {
      const ScopedEnv journal("JOURNAL_STREAM", fileIdentity(fd).c_str());
      Logger logger(Logger::Options{});
      underJournal = logger.format();
      logger.info("to the journal");
      Logger::Options text;
      text.format = LogFormat::Text;
      chosenText = Logger(text).format();
    }
    // The variable is set but names a file other than standard output, as in a child process whose
    // output was redirected. The default must then fall back to text.
    const ScopedEnv journal("JOURNAL_STREAM", "1:2");
    elsewhere = Logger(Logger::Options{}).format();
  }
  ::close(fd);
  EXPECT_EQ(underJournal, LogFormat::Journal);
  EXPECT_EQ(chosenText, LogFormat::Text);
  EXPECT_EQ(elsewhere, LogFormat::Text);
  EXPECT_EQ(testutil::readFile(console), "<6>INFO  to the journal\n");
}

// --- A console nobody reads --------------------------------------------------

// Standard output is a pipe nobody reads: logging goes on, console lines
// are kept and then dropped and counted, the file gets every line, and the
// count is reported once the reader is back.
TEST(LoggerConsole, AStalledReaderCostsConsoleLinesNeverFileLines) {
  constexpr int kLines = 10000;
  testutil::ScopedTimeZone zone("UTC");
  testutil::TempDir dir;
  int outPipe[2];
  int errPipe[2];
  // Both ends start non-blocking so that draining the read end returns once it is empty; only the
  // write ends are then switched back to blocking.
  ASSERT_EQ(::pipe2(outPipe, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(errPipe, O_NONBLOCK), 0);
  ::fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
  // The writer end as the shell would hand it over: blocking.
  ::fcntl(outPipe[1], F_SETFL, 0);
  ::fcntl(errPipe[1], F_SETFL, 0);

  std::string seenOut, seenErr;
  bool pendingWhileStalled = false;
  bool fdsWhileStalled = false;
  bool drained = false;
  int sharedFlags = -1;
  Logger::Options options;
  options.file = dir.path() / "app.log";
  options.fileLevel = LogLevel::Info;
  options.maxFileSize = 0;
  {
    const ScopedDescriptor out(STDOUT_FILENO, outPipe[1]);
    const ScopedDescriptor err(STDERR_FILENO, errPipe[1]);
    Logger logger(options);
    // About 2.3 MB of lines against a pipe of roughly one page. A logger that simply wrote to the
    // blocking descriptor would hang here.
    for (int i = 0; i < kLines; ++i) {
      LoggerTestAccess::logAt(
          logger, LogLevel::Info,
          "line " + std::to_string(i) + " " + std::string(200, 'x'),
          kFixedTime);
    }
    pendingWhileStalled = logger.needsService();
    fdsWhileStalled = !logger.serviceFds().empty();
    // Status flags belong to the open file description, which duplicated descriptors and other
    // processes share. The logger must therefore avoid blocking without setting O_NONBLOCK there.
    sharedFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // The reader is back: each turn of the loop takes what it can.
    for (int turn = 0; turn < 100000 && logger.needsService(); ++turn) {
      seenOut += readAvailable(outPipe[0]);
      LoggerTestAccess::serviceAt(logger, kFixedTime);
    }
    drained = !logger.needsService();
    // The last service call may have written more after the last read.
    seenOut += readAvailable(outPipe[0]);
    seenErr += readAvailable(errPipe[0]);
  }
  for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);

  EXPECT_TRUE(pendingWhileStalled);
  EXPECT_TRUE(fdsWhileStalled);
  EXPECT_TRUE(drained);
  EXPECT_EQ(sharedFlags & O_NONBLOCK, 0) << "the shared description changed";
  // Whole lines only, in order.
  std::istringstream in(seenOut);
  int shown = 0;
  int previous = -1;
  for (std::string line; std::getline(in, line); ++shown) {
    ASSERT_EQ(line.rfind("[14:03:07.045] INFO  line ", 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    // The number starts after "[14:03:07.045] INFO  line ", which is 26 characters long.
    const int number = std::atoi(line.c_str() + 26);
    // Numbers may skip where lines were dropped, but must neither repeat nor go back.
    ASSERT_GT(number, previous);
    previous = number;
  }
  // At least one line has to be dropped, or the dropped count expected below would have no warning
  // to match.
  ASSERT_LT(shown, kLines);
  EXPECT_EQ(seenErr, "[14:03:07.045] WARN  " + std::to_string(kLines - shown) +
                         " console line(s) dropped\n");
  // The file must hold all 10,000 lines, however many the console dropped.
  const std::string file = testutil::readFile(options.file);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kLines);
}

// --- The file follows its path -----------------------------------------------

TEST_F(FileSinkTest, AMovedOrDeletedFileIsOpenedAgainAtItsPath) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    void (*act)(const fs::path& live);
  };
  const Case kCases[] = {
      {"moved",
       [](const fs::path& live) {
         fs::rename(live, live.string() + ".moved");
       }},
      {"deleted", [](const fs::path& live) { fs::remove(live); }},
      {"directory deleted",
       [](const fs::path& live) { fs::remove_all(live.parent_path()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that the logger starts with a new one.
    fs::remove_all(path().parent_path());
    Logger logger(fileOptions(0, 3));
    log(logger, LogLevel::Info, "before");
    c.act(path());
    // Logged two seconds later, when the check of the path is due. Until that check, the open
    // descriptor would still lead to the moved or deleted file.
    LoggerTestAccess::logAt(logger, LogLevel::Info, "after",
                            kFixedTime + seconds(2));
    EXPECT_EQ(read(path()), "2025-03-09 14:03:09.045 [INFO ] after\n");
    if (std::string_view(c.name) == "moved") {
      EXPECT_EQ(read(path().string() + ".moved"), fileLine("INFO ", "before"));
    }
    // A file that could be opened again at once is no trouble worth a warning.
    EXPECT_EQ(err(), "");
  }
}

TEST_F(FileSinkTest, ASymbolicLinkStaysALinkThroughRotations) {
  const fs::path real = dir_.path() / "disk" / "real.log";
  fs::create_directories(real.parent_path());
  fs::create_directories(path().parent_path());
  // The relative target is resolved from the link's own directory, "logs", and leads to
  // disk/real.log.
  fs::create_symlink("../disk/real.log", path());
  Logger logger(fileOptions(fileLineLength("m1"), 3));
  for (const char* message : {"m1", "m2", "m3", "m4"}) {
    log(logger, LogLevel::Info, message);
  }
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(fs::read_symlink(path()), "../disk/real.log");
  EXPECT_EQ(read(path()), fileLine("INFO ", "m4"));
  // Generations are made beside the file the link leads to, so a rotation renames the real file
  // and the link goes on naming the live one.
  EXPECT_EQ(read(real.string() + ".1"), fileLine("INFO ", "m3"));
  EXPECT_EQ(read(real.string() + ".2"), fileLine("INFO ", "m2"));
  EXPECT_EQ(read(real.string() + ".3"), fileLine("INFO ", "m1"));
  EXPECT_FALSE(fs::exists(generation(1)));
  // Checked as well because exists follows links and would report a dangling one as missing.
  EXPECT_FALSE(fs::is_symlink(generation(1)));
}

// Commands that scripts start must inherit no descriptor of ours.
TEST_F(FileSinkTest, TheLogDescriptorIsClosedOnExec) {
  Logger logger(fileOptions(0, 3));
  log(logger, LogLevel::Info, "m");
  int found = 0;
  // Each entry here is a link from a descriptor number to the file it has open, which finds the
  // logger's descriptor without asking the logger for it.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != path()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Exactly one match is required, so the test cannot pass by finding no descriptor to look at.
  EXPECT_EQ(found, 1);
}

// --- A file system that fills up ---------------------------------------------

// A small tmpfs of our own, where the test may fill blocks and inodes.
class TmpfsLogTest : public LoggerTest {
 protected:
  ~TmpfsLogTest() override {
    // Runs before the base class removes the temporary directory, which could not be deleted while
    // it is a mount point. The lazy detach works even if something still has a file open there.
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Empty when mounted; otherwise why not, for the skip.
  std::string mountTmpfs(const char* options) {
    mount_ = dir_.path() / "mnt";
    fs::create_directory(mount_);
    if (::mount("none", mount_.c_str(), "tmpfs", 0, options) != 0) {
      return std::string("cannot mount a tmpfs here (") + std::strerror(errno) +
             "); the test needs root";
    }
    // Set only once the mount succeeded, so the destructor never tries to unmount a plain
    // directory.
    mounted_ = true;
    return {};
  }

  Logger::Options options(std::uint64_t maxFileSize,
                          std::uint64_t maxBackups) const {
    Logger::Options result;
    result.file = mount_ / "app.log";
    // With the console off, the captured standard error holds only the sink's own notices, and
    // tests can compare it as a whole.
    result.consoleLevel = LogLevel::Off;
    result.fileLevel = LogLevel::Trace;
    result.maxFileSize = maxFileSize;
    result.maxBackups = maxBackups;
    return result;
  }

  // Logs one numbered line at `time` and remembers its message.
  void logLine(Logger& logger, timeutil::TimePoint time) {
    const std::string message =
        "line " + std::to_string(logged_.size()) + " " + std::string(80, '.');
    LoggerTestAccess::logAt(logger, LogLevel::Info, message, time);
    logged_.push_back(message);
  }

  // Every message in the live file and its generations, oldest first; every
  // line must be a whole record.
  std::vector<std::string> messagesOnDisk(const fs::path& live,
                                          int generations) const {
    std::vector<std::string> messages;
    for (int n = generations; n >= 0; --n) {
      const fs::path file =
          n == 0 ? live : fs::path(live.string() + "." + std::to_string(n));
      if (!fs::exists(file)) continue;
      const std::string text = testutil::readFile(file);
      // A file that ends without a newline would mean that a partly written line was left behind.
      EXPECT_TRUE(text.empty() || text.back() == '\n') << file;
      for (const Record& record : parseRecords(text)) {
        messages.push_back(record.message);
      }
    }
    return messages;
  }

  // Creates files until the file system refuses; returns them.
  std::vector<fs::path> fillInodes() const {
    std::vector<fs::path> fillers;
    for (int i = 0; i < 1000; ++i) {
      const fs::path filler = mount_ / ("inode-" + std::to_string(i));
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) break;
      ::close(fd);
      // The files stay empty: they use up inodes, not blocks.
      fillers.push_back(filler);
    }
    return fillers;
  }

  fs::path mount_;
  bool mounted_ = false;
  // Every message logged so far, in order; once the disk has recovered, the files must hold
  // exactly this.
  std::vector<std::string> logged_;
};

// The parameter says whether the lines go through a batch.
class TmpfsBatchTest : public TmpfsLogTest,
                       public testing::WithParamInterface<bool> {};

TEST_P(TmpfsBatchTest, AFullDiskLosesNoLineTearsNoneAndKeepsEveryGeneration) {
  using std::chrono::seconds;
  if (const std::string why = mountTmpfs("size=64k"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Logger::Options opts = options(24 * 1024, 1);
  Logger logger(opts);
  // Gathered lines go to the file 13 at a time: writes that cross the size
  // limit and the disk's end inside a batch.
  std::optional<LogBatch> batch;
  // Declared after the logger, so the batch ends while its logger still exists.
  if (GetParam()) batch.emplace(logger);
  const auto logLine = [&](Logger& to, timeutil::TimePoint time) {
    TmpfsLogTest::logLine(to, time);
    if (logged_.size() % 13 == 0) to.writeBatch();
  };
  const fs::path gen1 = opts.file.string() + ".1";
  while (!fs::exists(gen1)) logLine(logger, kFixedTime);
  // Kept to show later that the failed writes and their retries neither rotated this generation
  // away nor changed it.
  const std::string older = testutil::readFile(gen1);

  // Fill the disk to its last block.
  const fs::path filler = mount_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (
        out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // At 122 bytes each these come to 12,200 bytes, which together with the few lines already in the
  // live file stays below the limit of 24,576. No second rotation is due, so any change to
  // generation 1 would be wrong.
  for (int i = 0; i < 100; ++i) logLine(logger, kFixedTime);
  EXPECT_TRUE(logger.fileOpen());
  EXPECT_TRUE(logger.needsService());
  const std::string warning = "Warning: cannot write log file " +
                              opts.file.string() +
                              ": No space left on device; retrying\n";
  EXPECT_EQ(err(), warning);
  const std::vector<std::string> whileFull = messagesOnDisk(opts.file, 1);
  // Some lines must still be waiting, which shows that the disk really was full.
  EXPECT_LT(whileFull.size(), logged_.size());

  fs::remove(filler);
  logLine(logger, kFixedTime + seconds(2));
  // In the gathered case the last lines may still be in the batch; without a batch there is
  // nothing left to write here.
  logger.writeBatch();
  EXPECT_FALSE(logger.needsService());
  EXPECT_EQ(testutil::readFile(gen1), older);
  EXPECT_EQ(messagesOnDisk(opts.file, 1), logged_);
  EXPECT_EQ(err(),
            warning + "Log file " + opts.file.string() + " is written again\n");
}

// False logs line by line, true through a batch.
INSTANTIATE_TEST_SUITE_P(OneByOneAndGathered, TmpfsBatchTest, testing::Bool());

TEST_F(TmpfsLogTest, NoInodeForTheNewLiveFileIsRetried) {
  using std::chrono::seconds;
  if (const std::string why = mountTmpfs("size=1m,nr_inodes=8"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Logger::Options opts = options(2048, 2);
  Logger logger(opts);
  // Done after the logger has opened its file, so the live file already has an inode and only the
  // one made by a rotation is refused.
  const std::vector<fs::path> fillers = fillInodes();
  ASSERT_FALSE(fillers.empty());
  const std::string warning = "Warning: cannot reopen log file " +
                              opts.file.string() +
                              ": No space left on device; retrying\n";
  while (err().empty() && logged_.size() < 1000) logLine(logger, kFixedTime);
  EXPECT_EQ(err(), warning);
  for (int i = 0; i < 5; ++i) logLine(logger, kFixedTime);
  const fs::path gen1 = opts.file.string() + ".1";
  // The rotation renamed the full file, which needs no new inode, and then could not create the
  // next one. Seventeen lines, ten of 120 bytes and seven of 121, make 2,047 of the allowed 2,048
  // bytes, so the eighteenth is the first to wait.
  const std::string older = testutil::readFile(gen1);
  EXPECT_FALSE(fs::exists(opts.file));

  // Frees the single inode that the new live file needs.
  fs::remove(fillers.back());
  logLine(logger, kFixedTime + seconds(2));
  EXPECT_EQ(testutil::readFile(gen1), older);
  // The retry has only to create the live file. Repeating the whole rotation would have pushed
  // generation 1 on to 2.
  EXPECT_FALSE(fs::exists(opts.file.string() + ".2"));
  EXPECT_EQ(messagesOnDisk(opts.file, 2), logged_);
  EXPECT_EQ(err(),
            warning + "Log file " + opts.file.string() + " is written again\n");
}

}  // namespace
