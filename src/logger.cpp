// The logger: formatting lines, the sinks, batches and the late writer.
#include "logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "background_thread.h"
#include "console_writer.h"
#include "text.h"

namespace {

// The level names padded to 5 characters, by level.
constexpr std::string_view kBadges[] = {"TRACE", "DEBUG", "INFO ",
                                        "WARN ", "ERROR", "OFF  "};

std::string_view badgeText(LogLevel level) {
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kBadges) ? kBadges[index] : kBadges[5];
}

}  // namespace

std::string levelBadge(LogLevel level) { return std::string(badgeText(level)); }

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

bool journalStreamNames(std::string_view value, int fd) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, std::uint64_t& out) {
    const char* end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, out);
    return !digits.empty() && result.ec == std::errc() && result.ptr == end;
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!number(value.substr(0, colon), device) ||
      !number(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == device &&
         info.st_ino == inode;
}

namespace {

namespace fs = std::filesystem;

// The standard streams' own buffers, taken before anyone can replace them.
// Console lines go straight to the descriptors, so that a reader who stops
// reading cannot hold up the program; a program that has pointed std::cout
// or std::cerr somewhere else (tests capture them) gets its lines there.
std::streambuf* const g_stdoutBuffer = std::cout.rdbuf();
std::streambuf* const g_stderrBuffer = std::cerr.rdbuf();

// How long the logger's end waits for a console reader that takes nothing
// of what is still buffered: a slow reader, or one back within seconds,
// gets every line; a paused terminal holds the end for seconds only.
constexpr std::chrono::milliseconds kExitStallMs{5000};

timeutil::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
}

bool sameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool journalIsConsole() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  return journalStreamNames(value, STDOUT_FILENO) ||
         journalStreamNames(value, STDERR_FILENO);
}

}  // namespace

LogFormat resolveLogFormat(LogFormat format) {
  if (format != LogFormat::Auto) return format;
  return journalIsConsole() ? LogFormat::Journal : LogFormat::Text;
}

bool isMachineFormat(LogFormat format) {
  const LogFormat resolved = resolveLogFormat(format);
  return resolved == LogFormat::Json || resolved == LogFormat::Journal;
}

namespace {

// The journal's priorities (syslog's), by level.
char journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return '3';
    case LogLevel::Warn:
      return '4';
    case LogLevel::Info:
      return '6';
    default:
      return '7';
  }
}

std::string jsonLevel(LogLevel level) {
  std::string name(logLevelName(level));
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// The message as both sinks show it: control characters escaped, cut at
// the cap with a marker that counts every byte left out.
// Whether the message is shown as it is: printable ASCII, tabs and line
// feeds within the cap, as most messages are; a scan is cheaper than the
// copy byte by byte.
bool shownAsIs(std::string_view message, std::uint64_t bytesCut) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7F) || c == '\n' || c == '\t';
  };
  return bytesCut == 0 && message.size() <= Logger::kMaxMessageBytes &&
         std::all_of(message.begin(), message.end(), plain);
}

std::string shownMessage(std::string_view message, std::uint64_t bytesCut) {
  // A producer's cut at a byte count may have split the last character.
  const std::string_view text =
      bytesCut > 0 ? withoutPartialTail(message) : message;
  std::uint64_t cut = bytesCut + (message.size() - text.size());
  std::string shown;
  shown.reserve(std::min(text.size(), Logger::kMaxMessageBytes) + 32);
  const std::size_t taken =
      appendEscaped(shown, text, Logger::kMaxMessageBytes);
  cut += text.size() - taken;
  if (cut > 0) {
    shown.append(" \u2026 (").append(std::to_string(cut)).append(" bytes cut)");
  }
  return shown;
}

}  // namespace

Logger::Logger(Options options)
    : file_([this](const std::string& text) { warnPlain(text); },
            [this](std::string_view message, timeutil::TimePoint time) {
              return fileRecord(LogLevel::Warn, message, time, {});
            }) {
  configure(std::move(options));
}

Logger::~Logger() {
  if (lateWriter_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopLateWriter_ = true;
    }
    gathered_.notify_one();
    lateWriter_.join();
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Writing a last warning or the drop count may fail like any logging
  // call; a destructor must not throw, and nothing is left to tell.
  try {
    batchDepth_ = 0;
    writeGathered();
    file_.flush(now());
    for (ConsoleWriter* writer : {stdout_.get(), stderr_.get()}) {
      if (writer != nullptr) writer->drain(kExitStallMs);
    }
    reportDropped(now());
    for (ConsoleWriter* writer : {stdout_.get(), stderr_.get()}) {
      if (writer != nullptr) writer->drain(kExitStallMs / 10);
    }
  } catch (const std::exception&) {
  }
}

void Logger::configure(Options options) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Gathered lines belong to the file and the format they were made for.
  writeGathered();
  options_ = std::move(options);
  lowestWanted_.store(options_.file.empty()
                          ? options_.consoleLevel
                          : std::min(options_.consoleLevel, options_.fileLevel),
                      std::memory_order_relaxed);
  format_ = resolveLogFormat(options_.format);
  file_.close();
  if (options_.file.empty()) return;
  file_.open(options_.file, options_.maxFileSize, options_.maxBackups);
}

const Logger::Options& Logger::options() const { return options_; }

LogFormat Logger::format() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

bool Logger::fileOpen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return file_.isOpen();
}

void Logger::reopenFile() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // What was gathered belongs to the file it was made for.
  writeGathered();
  file_.reopenNow(now());
  writeGathered();  // the file's own warnings
}

void Logger::flush() {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeGathered();
  file_.flush(now());
  writeGathered();  // the file's own warnings
  if (stdout_) stdout_->flush();
  if (stderr_) stderr_->flush();
}

void Logger::log(LogLevel level, std::string_view message,
                 const std::source_location& location) {
  log(level, message, std::string_view(), location);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view job,
                 const std::source_location& location) {
  logShortened(level, message, 0, job, location);
}

void Logger::logShortened(LogLevel level, std::string_view message,
                          std::uint64_t bytesCut, std::string_view job,
                          const std::source_location& location) {
  // Off (and anything past it) is a threshold, never a message level.
  if (level >= LogLevel::Off || !wants(level)) return;
  logAt(level, message, bytesCut, job, now(), location);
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

void Logger::beginBatch() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (batchDepth_++ > 0) return;
  batchThread_ = std::this_thread::get_id();
  if (lateWriter_.joinable()) return;
  stopLateWriter_ = false;
  try {
    lateWriter_ = startBackgroundThread([this] { writeLate(); });
  } catch (const std::exception&) {
    // No thread: gathered lines wait for the gathering thread instead.
  }
}

void Logger::writeBatch() {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeGathered();
}

void Logger::endBatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (batchDepth_ > 0) --batchDepth_;
  if (batchDepth_ > 0) return;
  if (lateWriter_.joinable()) {
    stopLateWriter_ = true;
    lock.unlock();
    gathered_.notify_one();
    lateWriter_.join();
    lock.lock();
  }
  // Called from LogBatch's destructor: what cannot be written now stays
  // gathered for flush() and the logger's end.
  try {
    writeGathered();
  } catch (const std::exception&) {
  }
}

void Logger::writeLate() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopLateWriter_) {
    if (batchBytes_ == 0) {
      lateWriterIdle_ = true;
      gathered_.wait(lock);
      lateWriterIdle_ = false;
      continue;
    }
    const auto due = firstGathered_ + kBatchDelay;
    if (std::chrono::steady_clock::now() < due) {
      gathered_.wait_until(lock, due);
      continue;
    }
    try {
      writeGathered();
    } catch (const std::exception&) {
      // The gathering thread tries again at its next write.
    }
  }
}

bool Logger::needsService() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return (stdout_ && stdout_->pending()) || (stderr_ && stderr_->pending()) ||
         file_.needsService();
}

std::vector<int> Logger::serviceFds() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> fds;
  for (const ConsoleWriter* writer : {stdout_.get(), stderr_.get()}) {
    if (writer != nullptr && writer->pending()) fds.push_back(writer->pollFd());
  }
  return fds;
}

std::optional<timeutil::TimePoint> Logger::nextServiceTime() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return file_.retryTime();
}

void Logger::service() { serviceAt(now()); }

void Logger::serviceAt(timeutil::TimePoint time) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeGathered();
  if (stdout_) stdout_->flush();
  if (stderr_) stderr_->flush();
  reportDropped(time);
  file_.service(time);
  writeGathered();  // the file's own warnings
}

void Logger::logAt(LogLevel level, std::string_view message,
                   std::uint64_t bytesCut, std::string_view job,
                   timeutil::TimePoint time,
                   const std::source_location& location) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool toConsole = level >= options_.consoleLevel;
  const bool toFile = file_.isOpen() && level >= options_.fileLevel;
  if (!toConsole && !toFile) return;
  std::string escaped;
  std::string_view shown = message;
  if (!shownAsIs(message, bytesCut)) {
    escaped = shownMessage(message, bytesCut);
    shown = escaped;
  }
  if (!gathering()) {
    // Another thread's line comes after what the gathering one logged
    // before it.
    writeGathered();
    if (toConsole) {
      writeConsole(level, shown, job, time);
      reportDropped(time);
    }
    if (toFile) file_.write(fileRecord(level, shown, time, location), time);
    return;
  }
  if (toConsole) writeConsole(level, shown, job, time);
  if (toFile) {
    const std::size_t before = startGathering(fileBatch_);
    appendFileRecord(fileBatch_.text, level, shown, time, location);
    endGathering(fileBatch_, before);
    fileBatchTime_ = time;
  }
  // An error may be the last thing the program says: it is not kept back.
  if (level >= LogLevel::Error || batchBytes_ >= kBatchBytes) writeGathered();
}

void Logger::Gathered::clear() {
  text.clear();
  ends.clear();
}

std::size_t Logger::startGathering(const Gathered& sink) {
  if (batchBytes_ == 0) {
    firstGathered_ = std::chrono::steady_clock::now();
    // One wake-up per batch at most, and none while the writer already
    // waits for a deadline.
    if (lateWriterIdle_) gathered_.notify_one();
  }
  return sink.text.size();
}

void Logger::endGathering(Gathered& sink, std::size_t before) {
  sink.ends.push_back(sink.text.size());
  batchBytes_ += sink.text.size() - before;
}

Logger::Gathered* Logger::consoleBatch(bool toError) {
  if (!writingBatch_ && !gathering()) return nullptr;
  std::ostream& stream = toError ? std::cerr : std::cout;
  if (stream.rdbuf() != (toError ? g_stderrBuffer : g_stdoutBuffer)) {
    return nullptr;
  }
  return &consoleBatch_[&consoleWriter(toError) == stdout_.get() ? 0 : 1];
}

bool Logger::gathering() const {
  return batchDepth_ > 0 && std::this_thread::get_id() == batchThread_;
}

void Logger::writeGathered() {
  if (batchBytes_ == 0 || writingBatch_) return;
  // Whatever a sink throws, the next call may write again.
  struct Writing {
    bool& flag;
    ~Writing() { flag = false; }
  };
  writingBatch_ = true;
  const Writing writing{writingBatch_};
  // The file first: the warnings it gives about itself join the console's
  // lines, after those logged before them.
  if (!fileBatch_.ends.empty()) {
    file_.writeRecords(fileBatch_.text, fileBatch_.ends, fileBatchTime_);
  }
  fileBatch_.clear();
  // What the program wrote through std::cout itself comes first.
  if (!consoleBatch_[0].ends.empty() || !consoleBatch_[1].ends.empty()) {
    std::cout.flush();
  }
  ConsoleWriter* const writers[] = {stdout_.get(), stderr_.get()};
  for (std::size_t i = 0; i < 2; ++i) {
    Gathered& lines = consoleBatch_[i];
    if (writers[i] != nullptr && !lines.ends.empty()) {
      writers[i]->writeLines(lines.text, lines.ends);
    }
    lines.clear();
  }
  batchBytes_ = 0;
  reportDropped(now());
}

void Logger::writeConsole(LogLevel level, std::string_view message,
                          std::string_view job, timeutil::TimePoint time) {
  const bool toError = level >= LogLevel::Warn;
  if (Gathered* batch = consoleBatch(toError)) {
    const std::size_t before = startGathering(*batch);
    appendConsoleLine(batch->text, level, message, job, time);
    endGathering(*batch, before);
    return;
  }
  writeConsoleLine(toError, consoleLine(level, message, job, time));
}

std::string Logger::consoleLine(LogLevel level, std::string_view message,
                                std::string_view job,
                                timeutil::TimePoint time) {
  std::string line;
  appendConsoleLine(line, level, message, job, time);
  return line;
}

void Logger::appendConsoleLine(std::string& line, LogLevel level,
                               std::string_view message, std::string_view job,
                               timeutil::TimePoint time) {
  const bool toError = level >= LogLevel::Warn;
  switch (format_) {
    case LogFormat::Json: {
      nlohmann::ordered_json record;
      record["time"] = timeutil::formatIso8601(time, true);
      record["level"] = jsonLevel(level);
      record["message"] = message;
      if (!job.empty()) record["job"] = escapeControl(job);
      // Invalid UTF-8 becomes U+FFFD, so that every line stays valid JSON.
      line.append(record.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      break;
    }
    case LogFormat::Journal: {
      // No clock and no colour: the journal has its own. Every line of the
      // message carries the priority, since the journal files each line.
      const char prefix[] = {'<', journalPriority(level), '>'};
      const std::string_view priority(prefix, sizeof prefix);
      line.append(priority).append(badgeText(level)).push_back(' ');
      for (const char c : message) {
        line.push_back(c);
        if (c == '\n') line.append(priority);
      }
      break;
    }
    case LogFormat::Auto:
    case LogFormat::Text: {
      if (!console::colorEnabled()) {
        line.push_back('[');
        appendClock(line, time);
        line.append("] ").append(badgeText(level)).push_back(' ');
        line.append(message);
        break;
      }
      std::string clock(1, '[');
      appendClock(clock, time);
      clock.push_back(']');
      const TextStyle style = levelStyle(level);
      line.append(console::paint(clock, console::kDim))
          .append(" ")
          .append(console::paint(badgeText(level), style))
          .append(" ")
          .append(console::paint(message, toError ? style : console::kPlain));
      break;
    }
  }
  line.push_back('\n');
}

void Logger::writeConsoleLine(bool toError, std::string_view line) {
  std::ostream& stream = toError ? std::cerr : std::cout;
  if (stream.rdbuf() != (toError ? g_stderrBuffer : g_stdoutBuffer)) {
    stream << line;
    stream.flush();
    return;
  }
  if (Gathered* batch = consoleBatch(toError)) {
    const std::size_t before = startGathering(*batch);
    batch->text.append(line);
    endGathering(*batch, before);
    return;
  }
  // What the program wrote through std::cout itself (a table) comes first,
  // as it would through std::cerr, which is tied to std::cout.
  std::cout.flush();
  consoleWriter(toError).write(line);
}

void Logger::reportDropped(timeutil::TimePoint time) {
  for (ConsoleWriter* writer : {stdout_.get(), stderr_.get()}) {
    if (writer == nullptr) continue;
    const std::uint64_t dropped = writer->takeDropped();
    if (dropped == 0) continue;
    // About lines that passed the console's threshold, so shown whatever it
    // is; console only, since the file has every line. Never gathered: it
    // is told once the console takes lines again.
    std::cout.flush();
    consoleWriter(true).write(consoleLine(
        LogLevel::Warn, std::to_string(dropped) + " console line(s) dropped",
        {}, time));
  }
}

void Logger::warnPlain(const std::string& text) {
  // Plain text on a text console; a reader of JSON or of the journal gets a
  // line of its own kind, with the same text.
  if (format_ == LogFormat::Json || format_ == LogFormat::Journal) {
    writeConsole(LogLevel::Warn, escapeControl(text), {}, now());
    return;
  }
  writeConsoleLine(true, text + "\n");
}

ConsoleWriter& Logger::consoleWriter(bool toError) {
  if (!writersMade_) {
    writersMade_ = true;
    stdout_ = std::make_unique<ConsoleWriter>(STDOUT_FILENO);
    // One writer for both when they are one file (a terminal, 2>&1), so
    // that their lines keep their order.
    if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) {
      stderr_ = std::make_unique<ConsoleWriter>(STDERR_FILENO);
    }
  }
  return toError && stderr_ ? *stderr_ : *stdout_;
}

const Logger::SecondTexts& Logger::secondTexts(timeutil::TimePoint time) {
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  if (!second_.filled || second_.second != second ||
      second_.standardName != tzname[0] || second_.daylightName != tzname[1] ||
      second_.westOfUtc != timezone) {
    const timeutil::TimePoint whole{std::chrono::seconds(second)};
    second_.clock = timeutil::formatClock(whole, false);
    second_.dateTime = timeutil::formatDateTime(whole, false);
    second_.second = second;
    second_.standardName = tzname[0];
    second_.daylightName = tzname[1];
    second_.westOfUtc = timezone;
    second_.filled = true;
  }
  return second_;
}

namespace {

void appendMillis(std::string& text, timeutil::TimePoint time) {
  // Counted from the floor, so that an instant before 1970 has 0-999 too.
  const auto count = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          time - std::chrono::floor<std::chrono::seconds>(time))
          .count());
  const char digits[] = {'.', static_cast<char>('0' + count / 100),
                         static_cast<char>('0' + count / 10 % 10),
                         static_cast<char>('0' + count % 10)};
  text.append(digits, sizeof digits);
}

}  // namespace

void Logger::appendClock(std::string& text, timeutil::TimePoint time) {
  text.append(secondTexts(time).clock);
  appendMillis(text, time);
}

void Logger::appendDateTime(std::string& text, timeutil::TimePoint time) {
  text.append(secondTexts(time).dateTime);
  appendMillis(text, time);
}

std::string Logger::fileRecord(LogLevel level, std::string_view message,
                               timeutil::TimePoint time,
                               const std::source_location& location) {
  std::string line;
  line.reserve(message.size() + 64);
  appendFileRecord(line, level, message, time, location);
  return line;
}

void Logger::appendFileRecord(std::string& line, LogLevel level,
                              std::string_view message,
                              timeutil::TimePoint time,
                              const std::source_location& location) {
  appendDateTime(line, time);
  line.append(" [").append(badgeText(level)).append("] ");
  // A line that continues a message starts with a tab, so that no message
  // can make a line that reads as a record of its own.
  std::size_t start = 0;
  for (std::size_t end = message.find('\n'); end != std::string_view::npos;
       end = message.find('\n', start)) {
    line.append(message.substr(start, end + 1 - start)).push_back('\t');
    start = end + 1;
  }
  line.append(message.substr(start));
  if (options_.includeSourceLocation && level >= LogLevel::Debug) {
    line.append(" (")
        .append(pathText(fs::path(location.file_name()).filename()))
        .append(":")
        .append(std::to_string(location.line()))
        .append(")");
  }
  line.push_back('\n');
}
