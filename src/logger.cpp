#include "logger.h"

#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "text.h"

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Off:
      break;
  }
  return "OFF";
}

LogLevel logLevelFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  throw std::invalid_argument("Unknown log level: " + std::string(text));
}

std::string levelBadge(LogLevel level) {
  std::string badge(logLevelName(level));
  badge.resize(5, ' ');
  return badge;
}

TextStyle levelStyle(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
      return {Color::BrightBlack, Color::Default, false};
    case LogLevel::Info:
      return {Color::BrightCyan, Color::Default, false};
    case LogLevel::Warn:
      return {Color::BrightYellow, Color::Default, true};
    case LogLevel::Error:
      return {Color::BrightRed, Color::Default, true};
    case LogLevel::Off:
      break;
  }
  return console::kPlain;
}

namespace {

namespace fs = std::filesystem;

timeutil::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
}

}  // namespace

Logger::Logger(Options options) { configure(std::move(options)); }

Logger::~Logger() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.flush();
}

void Logger::configure(Options options) {
  const std::lock_guard<std::mutex> lock(mutex_);
  options_ = std::move(options);
  currentFileSize_ = 0;
  if (file_.is_open()) file_.close();
  file_.clear();
  if (options_.file.empty()) return;

  const fs::path directory = options_.file.parent_path();
  if (!directory.empty()) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
      std::cerr << "Warning: cannot create log directory " +
                       pathText(directory) + ": " + error.message() +
                       "; file logging disabled\n"
                << std::flush;
      return;
    }
  }

  file_.open(options_.file, std::ios::out | std::ios::app | std::ios::binary);
  if (!file_.is_open()) {
    std::cerr << "Warning: cannot open log file " + pathText(options_.file) +
                     "; file logging disabled\n"
              << std::flush;
    return;
  }
  std::error_code error;
  // Only a regular file is rotated: renaming a device such as /dev/null, or
  // a FIFO, away and creating a plain file in its place would damage it.
  if (!fs::is_regular_file(options_.file, error)) {
    options_.maxFileSize = 0;
    return;
  }
  const std::uintmax_t size = fs::file_size(options_.file, error);
  if (!error) currentFileSize_ = size;
}

const Logger::Options& Logger::options() const { return options_; }

bool Logger::fileOpen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return file_.is_open();
}

void Logger::flush() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.flush();
}

void Logger::log(LogLevel level, std::string_view message,
                 const std::source_location& location) {
  // Off (and anything past it) is a threshold, never a message level.
  if (level >= LogLevel::Off) return;
  logAt(level, message, now(), location);
}

void Logger::trace(std::string_view message,
                   const std::source_location& location) {
  log(LogLevel::Trace, message, location);
}

void Logger::debug(std::string_view message,
                   const std::source_location& location) {
  log(LogLevel::Debug, message, location);
}

void Logger::info(std::string_view message,
                  const std::source_location& location) {
  log(LogLevel::Info, message, location);
}

void Logger::warn(std::string_view message,
                  const std::source_location& location) {
  log(LogLevel::Warn, message, location);
}

void Logger::error(std::string_view message,
                   const std::source_location& location) {
  log(LogLevel::Error, message, location);
}

void Logger::logAt(LogLevel level, std::string_view message,
                   timeutil::TimePoint time,
                   const std::source_location& location) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (level >= options_.consoleLevel) writeConsole(level, message, time);
  if (file_.is_open() && level >= options_.fileLevel) {
    writeFile(level, message, time, location);
  }
}

void Logger::writeConsole(LogLevel level, std::string_view message,
                          timeutil::TimePoint time) const {
  std::string clock(1, '[');
  clock.append(timeutil::formatClock(time, true)).push_back(']');
  std::string badge = levelBadge(level);
  std::string text(message);
  const bool toError = level >= LogLevel::Warn;
  if (options_.color) {
    const TextStyle style = levelStyle(level);
    clock = console::paint(clock, console::kDim);
    badge = console::paint(badge, style);
    text = console::paint(text, toError ? style : console::kPlain);
  }
  std::string line;
  line.reserve(clock.size() + badge.size() + text.size() + 3);
  line.append(clock).append(" ").append(badge).append(" ").append(text);
  line.push_back('\n');
  std::ostream& stream = toError ? std::cerr : std::cout;
  stream << line;
  stream.flush();
}

void Logger::writeFile(LogLevel level, std::string_view message,
                       timeutil::TimePoint time,
                       const std::source_location& location) {
  std::string line = timeutil::formatDateTime(time, true);
  line.append(" [").append(levelBadge(level)).append("] ").append(message);
  if (options_.includeSourceLocation && level >= LogLevel::Debug) {
    line.append(" (")
        .append(pathText(fs::path(location.file_name()).filename()))
        .append(":")
        .append(std::to_string(location.line()))
        .append(")");
  }
  line.push_back('\n');

  if (options_.maxFileSize != 0 &&
      currentFileSize_ + line.size() > options_.maxFileSize) {
    rotate();
    if (!file_.is_open()) return;  // the reopen failed: the line is lost
  }
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  currentFileSize_ += line.size();
}

fs::path Logger::rotatedPath(std::uint64_t generation) const {
  if (generation == 0) return options_.file;
  fs::path path = options_.file;
  path += ".";
  path += std::to_string(generation);
  return path;
}

void Logger::rotate() {
  file_.close();
  file_.clear();
  // Failures below leave a generation where it is; rotation carries on.
  std::error_code ignored;
  if (options_.maxBackups >= 1) {
    fs::remove(rotatedPath(options_.maxBackups), ignored);
    for (std::uint64_t i = options_.maxBackups; i > 0; --i) {
      const fs::path older = rotatedPath(i - 1);
      if (fs::exists(older, ignored)) {
        fs::rename(older, rotatedPath(i), ignored);
      }
    }
  } else {
    fs::remove(options_.file, ignored);
  }

  file_.open(options_.file, std::ios::out | std::ios::trunc | std::ios::binary);
  currentFileSize_ = 0;
  if (!file_.is_open()) {
    // Without this the file would go quiet for the rest of the run with
    // nobody told.
    std::cerr << "Warning: cannot reopen log file " + pathText(options_.file) +
                     "; file logging disabled\n"
              << std::flush;
  }
}
