/*
 * Runs programs as child processes and gives tests throwaway surroundings for them: temporary
 * directories, environment variables, time zones, sockets and captured logs. The tested binary is
 * started by fork or forkpty, then execChild in the child, and its end is collected with waitpid;
 * decodeStatus turns the raw result into one number, and a run killed at its timeout gives -1
 * instead. The scoped types change process-wide state in their constructors and put the old value
 * back in their destructors, so nested ones have to end in reverse order. The log readers find
 * records by fixed column positions and so depend on the logger's exact line layout.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "console.h"

namespace testutil {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137. A status that is neither gives -1.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Runs in the child after fork: working directory, address-space limit,
// environment, exec.
[[noreturn]] void execChild(const std::string& program,
                            const std::vector<std::string>& args,
                            const RunOptions& options, bool searchPath) {
  // A failed setup step ends the child with 126, a failed exec with 127, so the parent can tell
  // them apart. _exit skips the exit handlers and stream buffers copied from the parent, which
  // would otherwise run or be flushed a second time.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (options.addressSpaceLimitBytes) {
    const rlim_t bytes = *options.addressSpaceLimitBytes;
    // Soft and hard limit are both set, and both survive the exec.
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  // An entry without a value removes the variable. This has to come before execvp, which searches
  // the PATH of the changed environment.
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The array only borrows its pointers, so program and args must stay unchanged until the exec.
  // The casts are there because exec takes pointers to non-const char.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // An ignored signal stays ignored across exec, so both dispositions are set explicitly here and
  // don't depend on what the parent had.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, options.ignoreHangUp ? SIG_IGN : SIG_DFL);
  if (searchPath) {
    execvp(program.c_str(), argv.data());
  } else {
    execv(program.c_str(), argv.data());
  }
  // Reached only when the exec failed, since a successful one does not return.
  _exit(127);
}

// Feeds stdin first, then collects stdout and stderr through one poll loop until both reach their
// end or the deadline passes. After a timeout the output read so far is still returned, with
// status -1.
RunResult runWithPipes(const std::string& program,
                       const std::vector<std::string>& args,
                       const RunOptions& options, bool searchPath) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // The standard descriptors are now copies, so the originals go. If the child kept the write
    // end of its own stdin pipe, it would never see the end of its input.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0],
                   inPipe[1]}) {
      close(fd);
    }
    execChild(program, args, options, searchPath);
  }
  // The parent drops the child's ends. With a write end still open here, the reads below would
  // never report end of file and each run would last until its timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!options.stdinText.empty()) {
    // Small inputs only: written before reading so no deadlock concerns.
    [[maybe_unused]] ssize_t written =
        write(inPipe[1], options.stdinText.data(), options.stdinText.size());
  }
  // Closed even when there was no text, so a child that reads stdin gets end of file instead of
  // waiting.
  close(inPipe[1]);

  RunResult result;
  const auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    // Recomputed on each turn, so output that keeps trickling in cannot extend the timeout. The
    // cast cuts off fractions: with 0.6 ms left the count is 0 and the run counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data shows up as a read of 0
      // bytes, which closes the stream below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream stays in the array while the
        // other one is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Has to come before waitpid, which would otherwise block on a child that is still running.
  if (timedOut) kill(pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = timedOut ? -1 : decodeStatus(raw);
  return result;
}

// Reaps `pid` if it has ended; its status then goes to `status`.
bool reaped(pid_t pid, int& status) {
  int raw = 0;
  // With WNOHANG the call returns 0 while the child runs, and status is left untouched. Once it
  // returns the pid, the process is gone from the table and must not be waited for again.
  const pid_t done = waitpid(pid, &raw, WNOHANG);
  if (done != pid) return false;
  status = decodeStatus(raw);
  return true;
}

// SIGKILL cannot be caught or ignored, so the blocking wait that follows needs no timeout. It is
// repeated when a signal interrupts it, or the child would stay a zombie.
void killAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

// "[12:00:07.045] ": the console's clock.
bool hasConsoleClock(std::string_view line) {
  // A 9 in the shape stands for any digit; other characters must match exactly. "[12:00:07,045] "
  // fails at index 9, where the shape has a dot.
  constexpr std::string_view kShape = "[99:99:99.999] ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '9' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// "2030-05-01 12:00:07.045 [INFO ] ": the time, then the badge.
bool isFileRecordStart(std::string_view line) {
  // The length is tested first because the indexes and substr calls after it rely on it. The date
  // fills columns 0 to 9, the time 11 to 22, the level 25 to 29, and the message starts at 32.
  // Digits are not checked.
  return line.size() >= 32 && line[4] == '-' && line[7] == '-' &&
         line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
         line[19] == '.' && line.substr(23, 2) == " [" &&
         line.substr(30, 2) == "] ";
}

// The views point into text, which must outlive them. Empty lines inside are kept, but a final
// newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// Builds the JSON by plain joining, without escaping, so the fields must already be valid inside
// quotes. An empty script becomes the name plus ".lua", and an unset enabled leaves the key out.
// The extra text goes in just before the closing brace and has to bring its own leading comma.
std::string jobEntry(const JobEntry& entry) {
  std::string text =
      R"({"name": ")" + entry.name + R"(", "cron": ")" + entry.cron +
      R"(", "script": ")" +
      (entry.script.empty() ? entry.name + ".lua" : entry.script) + "\"";
  if (entry.enabled) {
    text += *entry.enabled ? R"(, "enabled": true)" : R"(, "enabled": false)";
  }
  return text + entry.extra + "}";
}

// For example, "job", 7 and ".lua" give "job7.lua".
std::string numbered(std::string_view prefix, std::size_t n,
                     std::string_view suffix) {
  std::string text(prefix);
  text += std::to_string(n);
  text += suffix;
  return text;
}

std::string jobsFile(const std::vector<std::string>& entries) {
  std::string text = R"({"jobs": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + entries[i];
  }
  return text + "]}";
}

Logger::Options quietLoggerOptions(fs::path file) {
  Logger::Options options;
  options.file = std::move(file);
  options.consoleLevel = LogLevel::Off;
  options.fileLevel = LogLevel::Debug;
  return options;
}

// Lines without a clock are dropped, so only the first line of a message that spans several is
// returned; fileMessages joins such lines instead.
std::vector<std::string> consoleMessages(std::string_view text) {
  constexpr std::size_t kClockLength = 15;  // "[12:00:07.045] "
  std::vector<std::string> messages;
  for (std::string_view line : splitLines(text)) {
    if (hasConsoleClock(line)) {
      messages.emplace_back(line.substr(kClockLength));
    }
  }
  return messages;
}

// Gives one "LEVEL message" string per record. A line that starts no record is joined to the
// record before it with a newline, and lines ahead of the first record are dropped.
std::vector<std::string> fileMessages(std::string_view text) {
  std::vector<std::string> messages;
  for (std::string_view line : splitLines(text)) {
    if (isFileRecordStart(line)) {
      std::string level(line.substr(25, 5));
      // Levels are padded to five columns: in "INFO " the last non-blank is at 3, so everything
      // from 4 on is erased.
      level.erase(level.find_last_not_of(' ') + 1);
      messages.push_back(level + " " + std::string(line.substr(32)));
    } else if (!messages.empty()) {
      messages.back() += '\n';
      messages.back() += line;
    }
  }
  return messages;
}

// Tests the condition before looking at the clock, so it is called at least once even with a zero
// timeout. The call can overrun the timeout by about one interval plus the time the condition
// takes.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

TempDir::TempDir() {
  std::random_device device;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("tickwork-test-" + std::to_string(device()));
    std::error_code ec;
    // Returns false without an error when the directory already exists, so success means this
    // object created it. A name already taken just leads to another random number.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator hands out a directory before it descends into it, so the permissions are added in
  // time for the next increment to open it. The error_code overloads keep failures from throwing
  // out of the destructor.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links. Without the second test, a link to a directory elsewhere would
    // have its target's permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::writeFile(const fs::path& name,
                            std::string_view content) const {
  const fs::path target = path_ / name;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::string TempDir::readFile(const fs::path& name) const {
  // Qualified because inside the class the plain name finds this member, not the free function.
  return testutil::readFile(path_ / name);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  // Copied into a string because setenv may invalidate the pointer from getenv. If TZ was not set,
  // previous_ stays empty and the destructor removes the variable.
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", zone, 1);
  // Makes the C library take up the new zone now; localtime_r, for one, need not look at TZ again
  // by itself.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

ScopedColor::ScopedColor(bool enabled) : previous_(console::colorEnabled()) {
  console::setColorEnabled(enabled);
}

ScopedColor::~ScopedColor() { console::setColorEnabled(previous_); }

// rdbuf installs the new buffer and returns the old one in a single step. Members are initialised
// in declaration order, so buffer_ has to be declared before previous_.
CaptureStream::CaptureStream(std::ostream& stream)
    : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}

// Without this the stream would keep pointing at the destroyed buffer. The stream therefore has to
// outlive this object.
CaptureStream::~CaptureStream() { stream_.rdbuf(previous_); }

namespace {

// "2030-05-01 12:00:07.045 [INFO ] ": the time, then the badge.
bool isRecordStart(const std::string& line) {
  // The same column test as isFileRecordStart, on a std::string; a change to the log layout has to
  // reach both.
  return line.size() >= 32 && line[4] == '-' && line[7] == '-' &&
         line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
         line[19] == '.' && line.compare(23, 2, " [") == 0 &&
         line.compare(30, 2, "] ") == 0;
}

}  // namespace

LogCapture::LogCapture() {
  Logger::Options options;
  options.file = dir_.path() / "test.log";
  options.consoleLevel = LogLevel::Off;
  options.fileLevel = LogLevel::Debug;
  logger_ = std::make_unique<Logger>(std::move(options));
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::error_code error;
  // readFile throws for a missing file, so a log that does not exist yet is answered with an empty
  // list here.
  if (!fs::exists(dir_.path() / "test.log", error)) return result;
  std::istringstream in(dir_.readFile("test.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (isRecordStart(line)) {
      std::string level = line.substr(25, 5);
      level.erase(level.find_last_not_of(' ') + 1);
      result.push_back(level + " " + line.substr(32));
    } else if (!result.empty()) {
      result.back() += "\n" + line;
    }
  }
  return result;
}

// Takes calendar values as written: 2030, 5, 1 become tm_year 130 and tm_mon 4. The result depends
// on the process's time zone, so a ScopedTimeZone in force changes it. mktime carries values out
// of range over, so January 32 is February 1.
std::time_t localInstant(int year, int month, int day, int hour, int minute,
                         int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies; 0 would shift summer instants by
  // the offset in most zones that have it.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string binaryPath() { return TICKWORK_BINARY; }

fs::path sourceDir() { return TICKWORK_SOURCE_DIR; }

RunResult runTickwork(const std::vector<std::string>& args,
                      const RunOptions& options) {
  return runWithPipes(binaryPath(), args, options, false);
}

// Looks the program up in PATH, with changes from options.env already applied.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  return runWithPipes(program, args, options, true);
}

// Returns right after the fork, without waiting for the exec. A program that could not be started
// therefore shows up later, as status 126 or 127 from wait.
Process::Process(const std::vector<std::string>& args,
                 const RunOptions& options) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.outputFd >= 0) {
      dup2(options.outputFd, STDOUT_FILENO);
      dup2(options.outputFd, STDERR_FILENO);
    }
    // execChild does not return, so the lines below run only with a launcher. With {"nice", "-n",
    // "5"} the child runs nice with "-n", "5", the binary's path and then args.
    if (options.launcher.empty()) execChild(binaryPath(), args, options, false);
    std::vector<std::string> all(options.launcher.begin() + 1,
                                 options.launcher.end());
    all.push_back(binaryPath());
    all.insert(all.end(), args.begin(), args.end());
    execChild(options.launcher.front(), all, options, true);
  }
}

Process::~Process() {
  if (!exited_ && pid_ > 0) killAndReap(pid_);
}

void Process::sendSignal(int signal) { kill(pid_, signal); }

// A child can be reaped only once, so the status is kept and later calls return it. A child still
// running at the timeout is killed and reported as -1.
int Process::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (!pollUntil([&] { return reaped(pid_, status_); }, timeout,
                 std::chrono::milliseconds(20))) {
    killAndReap(pid_);
    status_ = -1;
  }
  exited_ = true;
  return status_;
}

// Has the sqlite3 shell open an exclusive transaction and waits for it to print "locked". If the
// shell ends before that, locked_ stays false and nothing is thrown.
SqliteLockHolder::SqliteLockHolder(const std::filesystem::path& database) {
  int toShell[2] = {-1, -1};
  int fromShell[2] = {-1, -1};
  // The flag closes the originals at exec, while the copies made by dup2 don't carry it. Programs
  // started later also don't inherit input_, which would keep the shell's stdin open after release
  // closes it.
  if (pipe2(toShell, O_CLOEXEC) != 0 || pipe2(fromShell, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(toShell[0], STDIN_FILENO);
    dup2(fromShell[1], STDOUT_FILENO);
    execlp("sqlite3", "sqlite3", database.c_str(), nullptr);
    _exit(127);
  }
  close(toShell[0]);
  close(fromShell[1]);
  input_ = toShell[1];
  // .bail: a BEGIN that fails ends the shell, so "locked" means held.
  const std::string script =
      ".bail on\n.timeout 10000\nBEGIN EXCLUSIVE;\n.print locked\n";
  if (write(input_, script.data(), script.size()) ==
      static_cast<ssize_t>(script.size())) {
    std::string output;
    char buffer[64];
    ssize_t n = 0;
    // The word may arrive split over several reads, so the search covers all output so far. A read
    // of 0 means the shell has ended.
    while (output.find("locked\n") == std::string::npos &&
           (n = read(fromShell[0], buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    locked_ = output.find("locked\n") != std::string::npos;
  }
  close(fromShell[0]);
}

SqliteLockHolder::~SqliteLockHolder() { release(); }

// Can be called repeatedly: input_ and pid_ are reset, so a second call, such as the destructor's,
// finds nothing left to do.
void SqliteLockHolder::release() {
  if (input_ >= 0) {
    const std::string script = "COMMIT;\n.quit\n";
    if (write(input_, script.data(), script.size()) < 0) {
      // The shell is gone already; its lock went with it.
    }
    close(input_);
    input_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    // Waits for the shell to end, so the lock is gone by the time release returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  locked_ = false;
}

PtyProcess::PtyProcess(const std::vector<std::string>& args,
                       const RunOptions& options) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 160;
  // The child gets the new terminal as its stdin, stdout and stderr, so it behaves as it would for
  // a user at a 160-column screen. The parent keeps the master side.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) execChild(binaryPath(), args, options, false);
}

PtyProcess::~PtyProcess() {
  if (!exited_ && pid_ > 0) killAndReap(pid_);
  if (master_ >= 0) close(master_);
}

// Does one read at most. A timeout or an error leaves output_ as it was; on Linux, reading the
// master fails with EIO once the child's side is closed.
void PtyProcess::readAvailable(int timeoutMs) {
  pollfd fd{master_, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return;
  char buffer[65536];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

// Searches everything printed since the start, so text that has already appeared matches at once,
// as does text split over two reads.
bool PtyProcess::waitFor(std::string_view text,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    readAvailable(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  return true;
}

void PtyProcess::sendSignal(int signal) { kill(pid_, signal); }

int PtyProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  // Keep draining the terminal so the child never blocks on a full pty.
  const bool ended = pollUntil(
      [&] {
        // This wait of up to 20 ms paces the loop, which is why pollUntil gets an interval of 0.
        readAvailable(20);
        return reaped(pid_, status_);
      },
      timeout, std::chrono::milliseconds(0));
  exited_ = true;
  if (!ended) {
    killAndReap(pid_);
    status_ = -1;
    return status_;
  }
  // Collect whatever the child wrote just before it ended.
  for (int i = 0; i < 5; ++i) readAvailable(10);
  return status_;
}

std::optional<std::string> fakeTimeLibrary() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
    if (fs::exists(path)) return path;
  }
  return std::nullopt;
}

NullOutput::NullOutput() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}

NullOutput::~NullOutput() {
  if (fd_ >= 0) close(fd_);
}

// Gives variables in the form of RunOptions::env. With the format "%s" libfaketime reads FAKETIME
// as seconds since the epoch, so no time zone enters into it, and a plain time without a leading
// "@" holds the clock still.
std::map<std::string, std::optional<std::string>> frozenClock(
    std::time_t instant) {
  return {{"LD_PRELOAD", fakeTimeLibrary().value_or("")},
          {"FAKETIME_FMT", "%s"},
          {"FAKETIME", std::to_string(instant)},
          {"FAKETIME_DONT_RESET", "1"},
          // A sanitizer build would otherwise refuse the preloaded library.
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// An empty value removes the variable for the scope. The body uses name_ because name has been
// moved from.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

NotifySocket::NotifySocket() : path_(dir_.path() / "notify.sock") {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the field is copied into a zeroed struct, so the path stays
  // null-terminated.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (fd_ < 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind " + path_.string());
  }
}

NotifySocket::~NotifySocket() { ::close(fd_); }

// Each call takes one datagram, cut to 4096 bytes. An empty datagram gives an empty string, unlike
// a timeout, which gives nullopt.
std::optional<std::string> NotifySocket::receive(
    std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The caller owns the returned descriptor and must close it; -1 means no connection.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the server to close the connection, so end of file marks the end of the reply. Each entry
// in headers is a whole line without its line break.
std::optional<HttpReply> httpGet(std::uint16_t port, std::string_view path,
                                 const std::vector<std::string>& headers,
                                 std::chrono::milliseconds timeout) {
  const int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end the test process. A partial send counts as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Errors end the reading too; the check below decides whether what arrived is a usable
      // reply.
      break;
    }
  }
  ::close(fd);
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos || !reply.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  HttpReply result;
  // "HTTP/1.1 " is nine characters long, so the status code starts at index 9, and atoi stops at
  // the space after it.
  result.status = std::atoi(reply.c_str() + 9);
  // Keeps the status line and the last header's line break, so each header line ends in "\r\n";
  // the body starts after the blank line, at end + 4.
  result.headers = reply.substr(0, end + 2);
  result.body = reply.substr(end + 4);
  return result;
}

}  // namespace testutil
