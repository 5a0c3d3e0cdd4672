// Fixtures shared by the tests: temporary directories, time zones, output
// capture and running the built binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logger.h"

namespace testutil {

/// A fresh directory, removed with everything in it when the fixture dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `name` below the directory, creating parents.
  std::filesystem::path writeFile(const std::filesystem::path& name,
                                  std::string_view content) const;
  std::string readFile(const std::filesystem::path& name) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

/// Sets TZ (a zone name such as "America/New_York" or a POSIX rule) and
/// calls tzset(); restores both on destruction.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

/// Sets the console colour switch for one test and restores it after.
class ScopedColor {
 public:
  explicit ScopedColor(bool enabled);
  ~ScopedColor();
  ScopedColor(const ScopedColor&) = delete;
  ScopedColor& operator=(const ScopedColor&) = delete;

 private:
  bool previous_;
};

/// Redirects a standard stream (std::cout or std::cerr) into a string.
class CaptureStream {
 public:
  explicit CaptureStream(std::ostream& stream);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  // buffer_ comes first: previous_ is initialised from it.
  std::ostringstream buffer_;
  std::ostream& stream_;
  std::streambuf* previous_;
};

/// A logger whose only sink is a file, so that a test reads back every line,
/// warnings and debug lines included, in the order they were logged.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return *logger_; }
  /// Every message as "LEVEL text"; a message with line feeds stays whole.
  std::vector<std::string> lines() const;

 private:
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
};

/// The local instant of a wall-clock time in the current TZ, for a time
/// that exists once (mktime with isdst -1).
std::time_t localInstant(int year, int month, int day, int hour = 0,
                         int minute = 0, int second = 0);

struct RunOptions {
  std::filesystem::path cwd;  // empty: the test's working directory
  /// Variables to set; a nullopt value unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{30000};
  std::string stdinText;      // written to the child's standard input
  bool ignoreHangUp = false;  // start with SIGHUP ignored, as nohup does
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 on timeout
  std::string out;
  std::string err;
};

/// Path of the built tickwork binary.
std::string binaryPath();
/// The source tree (for the shipped examples).
std::filesystem::path sourceDir();

/// Runs the built binary with `args`, standard output and standard error on
/// pipes.
RunResult runTickwork(const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// Runs `program` (searched on PATH) the same way.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

/// The built binary on a pseudo-terminal: standard input, output and error
/// all on the terminal.
class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& args,
                      const RunOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  /// Reads until `text` has appeared in the output; false on timeout or
  /// end of output.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout);
  void sendSignal(int signal);
  /// Waits for the process to end and returns its status as RunResult does;
  /// on timeout kills it and returns -1.
  int wait(std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  void readAvailable(int timeoutMs);

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string output_;
};

/// Expects `fn` to throw exactly `Exception` with message `expected`.
template <typename Exception, typename Fn>
void expectThrowMessage(Fn&& fn, std::string_view expected) {
  try {
    fn();
    ADD_FAILURE() << "expected an exception with message: " << expected;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string_view(e.what()), expected);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

}  // namespace testutil
