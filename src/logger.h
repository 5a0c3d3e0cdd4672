// Log levels and the logger: console lines as text, JSON or for the
// journal, and a size-rotated log file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console.h"
#include "log_file.h"
#include "log_level.h"
#include "time_util.h"

class ConsoleWriter;

/// The level name padded to 5 characters.
std::string levelBadge(LogLevel level);

/// The console style of a level's badge (and of Warn and Error messages).
TextStyle levelStyle(LogLevel level);

/// `format` with Auto decided from JOURNAL_STREAM.
LogFormat resolveLogFormat(LogFormat format);
/// Json or Journal once resolved: the console carries log lines only, for
/// a program to read, and no banner, table or hint.
bool isMachineFormat(LogFormat format);

/// Whether `value`, JOURNAL_STREAM's "DEVICE:INODE", names the file open at
/// `fd`.
bool journalStreamNames(std::string_view value, int fd);

class Logger {
 public:
  /// Longest message text a line carries; the rest is cut and counted.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  /// Gathered lines are written once they pass this many bytes, or once
  /// the oldest has waited this long (the gathering thread may be busy in
  /// a script for seconds).
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kBatchDelay{50};

  struct Options {
    std::filesystem::path file;  // empty: no file sink
    LogLevel consoleLevel = LogLevel::Info;
    LogLevel fileLevel = LogLevel::Debug;
    std::uint64_t maxFileSize = 5242880;  // bytes; 0 turns rotation off
    std::uint64_t maxBackups = 3;
    bool includeSourceLocation = false;
    LogFormat format = LogFormat::Auto;  // of the console; the file is fixed
  };

  explicit Logger(Options options);
  /// Tries lines waiting for the log file once more, and waits a little
  /// for console lines still buffered; then lets them go.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Replaces the options and (re)opens the file sink; problems with the
  /// file are reported on standard error and leave the file sink closed.
  void configure(Options options);
  /// Not locked: read it from the thread that configures.
  const Options& options() const;
  /// The console format in use, Auto resolved.
  LogFormat format() const;
  /// The file sink is on: its file is open or will be written again.
  bool fileOpen() const;
  /// Whether a line at `level` goes anywhere: callers may skip making a
  /// line nobody takes. Safe to call from any thread.
  bool wants(LogLevel level) const {
    return level >= lowestWanted_.load(std::memory_order_relaxed);
  }
  /// Closes the log file and opens its path again (SIGUSR2, after logrotate
  /// moved the file away); nothing when the file sink is off.
  void reopenFile();
  /// Writes what the console can take now, and tries lines waiting for the
  /// log file once more.
  void flush();

  void log(
      LogLevel level, std::string_view message,
      const std::source_location& location = std::source_location::current());
  /// A message from a job's script or about a job: `job` names it in the
  /// console's JSON lines.
  void log(
      LogLevel level, std::string_view message, std::string_view job,
      const std::source_location& location = std::source_location::current());
  /// As the job overload, for a message whose producer already left out
  /// `bytesCut` bytes; the cut marker counts them too.
  void logShortened(
      LogLevel level, std::string_view message, std::uint64_t bytesCut,
      std::string_view job,
      const std::source_location& location = std::source_location::current());
  void trace(std::string_view message, const std::source_location& location =
                                           std::source_location::current());
  void debug(std::string_view message, const std::source_location& location =
                                           std::source_location::current());
  void info(std::string_view message, const std::source_location& location =
                                          std::source_location::current());
  void warn(std::string_view message, const std::source_location& location =
                                          std::source_location::current());
  void error(std::string_view message, const std::source_location& location =
                                           std::source_location::current());

  /// From beginBatch() to the matching endBatch(), the lines this thread
  /// logs are gathered and written to each sink in one write: at
  /// writeBatch(), or sooner once they pass kBatchBytes, with an Error
  /// line, and at flush(), service(), configure(), endBatch() and the end.
  /// Lines of other threads, and console lines to a stream the program has
  /// pointed elsewhere, are written at once, after what was gathered.
  /// Batches nest; the thread of the outermost one gathers, and a thread of
  /// the logger's own writes what waits longer than kBatchDelay.
  void beginBatch();
  void writeBatch();
  void endBatch();

  /// Work left while nothing is logged: console lines waiting for their
  /// reader, or log lines waiting for the file to take them again. An event
  /// loop calls service() when one of serviceFds() becomes writable or at
  /// nextServiceTime(), whichever comes first; neither is needed while
  /// needsService() is false.
  bool needsService() const;
  std::vector<int> serviceFds() const;
  std::optional<timeutil::TimePoint> nextServiceTime() const;
  void service();

 private:
  friend struct LoggerTestAccess;

  // Everything log() does once the clock has been read; tests call it with
  // a fixed time.
  void logAt(LogLevel level, std::string_view message, std::uint64_t bytesCut,
             std::string_view job, timeutil::TimePoint time,
             const std::source_location& location);
  void serviceAt(timeutil::TimePoint now);

  // The clock texts of one second in the local zone, made once for every
  // line logged in it; the zone is told by what tzset() last set.
  struct SecondTexts {
    std::int64_t second = 0;
    const char* standardName = nullptr;  // tzname[0], tzname[1]
    const char* daylightName = nullptr;
    long westOfUtc = 0;  // timezone
    bool filled = false;
    std::string clock;     // "HH:MM:SS"
    std::string dateTime;  // "YYYY-MM-DD HH:MM:SS"
  };
  // Appends the clock or the date and time of `time`, with milliseconds.
  void appendClock(std::string& text, timeutil::TimePoint time);
  void appendDateTime(std::string& text, timeutil::TimePoint time);
  const SecondTexts& secondTexts(timeutil::TimePoint time);

  // Lines gathered for one sink, line `i` ending at ends[i].
  struct Gathered {
    std::string text;
    std::vector<std::size_t> ends;
    void clear();
  };

  void writeLate();

  // All of these run with mutex_ held.
  bool gathering() const;
  // Around appending one line to `sink`: returns, then takes, its size
  // before the line.
  std::size_t startGathering(const Gathered& sink);
  void endGathering(Gathered& sink, std::size_t before);
  // Where a console line goes while lines are gathered; null when it is
  // written at once.
  Gathered* consoleBatch(bool toError);
  void writeGathered();
  std::string consoleLine(LogLevel level, std::string_view message,
                          std::string_view job, timeutil::TimePoint time);
  void appendConsoleLine(std::string& line, LogLevel level,
                         std::string_view message, std::string_view job,
                         timeutil::TimePoint time);
  void writeConsole(LogLevel level, std::string_view message,
                    std::string_view job, timeutil::TimePoint time);
  void writeConsoleLine(bool toError, std::string_view line);
  void reportDropped(timeutil::TimePoint time);
  // The logger's own warnings about its file, on standard error.
  void warnPlain(const std::string& text);
  ConsoleWriter& consoleWriter(bool toError);
  std::string fileRecord(LogLevel level, std::string_view message,
                         timeutil::TimePoint time,
                         const std::source_location& location);
  void appendFileRecord(std::string& line, LogLevel level,
                        std::string_view message, timeutil::TimePoint time,
                        const std::source_location& location);

  Options options_;
  // The lowest level a sink takes, from the options: lines below it are
  // dropped before the clock is read or the lock taken.
  std::atomic<LogLevel> lowestWanted_{LogLevel::Trace};
  LogFormat format_ = LogFormat::Text;
  mutable std::mutex mutex_;
  LogFile file_;
  // Made on the first console line; stderr_ is null when standard error is
  // the same file as standard output, which then carries both.
  std::unique_ptr<ConsoleWriter> stdout_;
  std::unique_ptr<ConsoleWriter> stderr_;
  bool writersMade_ = false;

  int batchDepth_ = 0;
  std::thread::id batchThread_;
  bool writingBatch_ = false;  // what a sink logs meanwhile is gathered
  Gathered fileBatch_;
  timeutil::TimePoint fileBatchTime_{};  // of its latest record
  Gathered consoleBatch_[2];             // for stdout_ and stderr_
  std::size_t batchBytes_ = 0;
  SecondTexts second_;
  std::chrono::steady_clock::time_point firstGathered_{};
  std::thread lateWriter_;  // runs writeLate() while a batch is open
  std::condition_variable gathered_;
  bool lateWriterIdle_ = false;  // waiting for a first line, no deadline
  bool stopLateWriter_ = false;
};

/// Gathers the lines the current thread logs for its lifetime (see
/// Logger::beginBatch); writes them when it ends.
class LogBatch {
 public:
  explicit LogBatch(Logger& logger) : logger_(logger) { logger_.beginBatch(); }
  ~LogBatch() { logger_.endBatch(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  Logger& logger_;
};
