// Fixtures shared by the tests: temporary directories, time zones, output
// capture, jobs documents, quiet loggers, log readers, polling and running
// the built binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

/// One member of a jobs file's "jobs" array; name the fields you set:
/// jobEntry({.name = "a", .enabled = false}). The texts go in verbatim, so
/// a test can write JSON escapes or bytes that are not UTF-8.
struct JobEntry {
  // Every member has an initializer, so that designated initializers may
  // leave any of them out without -Wmissing-field-initializers.
  std::string name = "";
  std::string cron = "* * * * * *";
  std::string script = "";  // empty: "<name>.lua"
  // nullopt: the member is left out.
  std::optional<bool> enabled = std::nullopt;
  std::string extra = "";  // more members, verbatim: R"(, "x": 1)"
};

std::string jobEntry(const JobEntry& entry);
/// {"jobs": [...]} around `entries`, each one JSON text (from jobEntry, or
/// written out by hand where a test needs an odd entry).
std::string jobsFile(const std::vector<std::string>& entries);

/// PREFIX, the number and SUFFIX as one text ("s12.lua"). Built by appending:
/// g++ 12 at -O3 takes `"s" + std::to_string(n)` for an overlapping copy
/// (-Wrestrict).
std::string numbered(std::string_view prefix, std::size_t n,
                     std::string_view suffix = {});

/// Options of a logger that writes nothing to the console: messages from
/// Debug up go to `file` only (no file either when `file` is empty).
Logger::Options quietLoggerOptions(std::filesystem::path file = {});

/// The console's lines ("[12:00:07.045] INFO  text") without their clock:
/// "INFO  text". Lines without a clock (the banner, tables, the later lines
/// of a message with line feeds) are left out.
std::vector<std::string> consoleMessages(std::string_view text);
/// The log file's records ("2030-05-01 12:00:07.045 [INFO ] text") as
/// "INFO text"; a message with line feeds stays one record.
std::vector<std::string> fileMessages(std::string_view text);

/// Calls `done` every `interval` until it returns true (true) or `timeout`
/// has passed (false). For waiting on another thread or process; never for
/// the clock itself.
bool pollUntil(
    const std::function<bool()>& done, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

struct RunOptions {
  std::filesystem::path cwd;  // empty: the test's working directory
  /// Variables to set; a nullopt value unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
  /// runTickwork and runProgram only: the limit of the whole run, and what
  /// the child's standard input holds.
  std::chrono::milliseconds timeout{30000};
  std::string stdinText;
  /// Process only: both output streams go to this descriptor; -1 leaves
  /// them the test's own.
  int outputFd = -1;
  /// The child's RLIMIT_AS. Not on an ASan build of the binary, which
  /// reserves terabytes of address space.
  std::optional<std::uint64_t> addressSpaceLimitBytes;
  bool ignoreHangUp = false;  // start with SIGHUP ignored, as nohup does
  /// Process only: a command the binary is started under, such as
  /// {"unshare", "--pid", "--fork"} (searched on PATH); empty: none.
  std::vector<std::string> launcher;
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

/// The built binary started in the background; killed and reaped when the
/// object dies before it has ended.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args,
                   const RunOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void sendSignal(int signal);
  /// Waits for the process to end and returns its status as RunResult does;
  /// on timeout kills it and returns -1.
  int wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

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

/// Another program holding an SQLite file's write lock: the sqlite3 shell
/// inside BEGIN EXCLUSIVE, until release() or destruction.
class SqliteLockHolder {
 public:
  /// Returns once the lock is held; locked() says whether it could be.
  explicit SqliteLockHolder(const std::filesystem::path& database);
  ~SqliteLockHolder();
  SqliteLockHolder(const SqliteLockHolder&) = delete;
  SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;

  bool locked() const { return locked_; }
  /// Commits, ends the shell and waits for it.
  void release();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool locked_ = false;
};

/// The libfaketime library to preload, when it is installed.
std::optional<std::string> fakeTimeLibrary();
/// The variables of a child whose clock stands still at `instant`; needs
/// fakeTimeLibrary().
std::map<std::string, std::optional<std::string>> frozenClock(
    std::time_t instant);

/// /dev/null open for writing, for RunOptions::outputFd (a process that
/// says a lot); closed on destruction.
class NullOutput {
 public:
  NullOutput();
  ~NullOutput();
  NullOutput(const NullOutput&) = delete;
  NullOutput& operator=(const NullOutput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// Sets (or, with nullopt, unsets) one environment variable and restores it
/// on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// A bound AF_UNIX datagram socket in a temporary folder, where a service
/// manager would listen for NOTIFY_SOCKET's messages.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string path() const { return path_.string(); }

  /// The next datagram, or nothing when none arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

/// A reply to httpGet: the status, the header lines and the body.
struct HttpReply {
  int status = 0;
  std::string headers;  // as received, lines ending in CR LF
  std::string body;
};

/// GET `path` from 127.0.0.1:`port` over a fresh connection (closed after
/// the reply), with `headers` as extra "Name: value" lines. Nothing when no
/// whole reply came within `timeout`.
std::optional<HttpReply> httpGet(
    std::uint16_t port, std::string_view path,
    const std::vector<std::string>& headers = {},
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// A TCP connection to 127.0.0.1:`port`, or -1; the caller closes it.
int connectLoopback(std::uint16_t port);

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
