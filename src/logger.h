// Log levels and the logger: styled console lines and a size-rotated file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "console.h"
#include "time_util.h"

enum class LogLevel : std::int32_t { Trace, Debug, Info, Warn, Error, Off };

/// "TRACE" … "ERROR"; "OFF" for Off and any value outside the scale.
std::string_view logLevelName(LogLevel level);

/// Case-insensitive: trace, debug, info, warn, warning, error, off. Throws
/// std::invalid_argument "Unknown log level: <text>".
LogLevel logLevelFromString(std::string_view text);

/// The level name padded to 5 characters.
std::string levelBadge(LogLevel level);

/// The console style of a level's badge (and of Warn and Error messages).
TextStyle levelStyle(LogLevel level);

class Logger {
 public:
  struct Options {
    std::filesystem::path file;  // empty: no file sink
    LogLevel consoleLevel = LogLevel::Info;
    LogLevel fileLevel = LogLevel::Debug;
    std::uint64_t maxFileSize = 5242880;  // bytes; 0 turns rotation off
    std::uint64_t maxBackups = 3;
    bool color = true;
    bool includeSourceLocation = false;
  };

  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Replaces the options and (re)opens the file sink; problems with the
  /// file are reported on standard error and leave the file sink closed.
  void configure(Options options);
  /// Not locked: read it from the thread that configures.
  const Options& options() const;
  bool fileOpen() const;
  void flush();

  void log(
      LogLevel level, std::string_view message,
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

 private:
  friend struct LoggerTestAccess;

  // Everything log() does once the clock has been read; tests call it with
  // a fixed time.
  void logAt(LogLevel level, std::string_view message, timeutil::TimePoint time,
             const std::source_location& location);

  // All of these run with mutex_ held.
  void writeConsole(LogLevel level, std::string_view message,
                    timeutil::TimePoint time) const;
  void writeFile(LogLevel level, std::string_view message,
                 timeutil::TimePoint time,
                 const std::source_location& location);
  std::filesystem::path rotatedPath(std::uint64_t generation) const;
  void rotate();

  Options options_;
  mutable std::mutex mutex_;
  std::ofstream file_;
  std::uint64_t currentFileSize_ = 0;
};
