// Hostile jobs files and job scripts, run through the built binary: each one
// gets a clear message or the program goes on working; nothing crashes,
// hangs or damages the user's files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

// ASan reserves terabytes of address space, so an address-space limit
// cannot be set on a sanitizer build of the binary.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Enough for the program, far too little for a script that never stops
// allocating.
constexpr std::uint64_t kAddressSpaceLimitBytes = std::uint64_t{512} << 20;

RunOptions inDir(const TempDir& dir) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  // A hang is a failure, and must not hold up the suite.
  options.timeout = 20s;
  return options;
}

void makeFifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// --- Jobs files -----------------------------------------------------------

enum class FileKind { Content, Directory };

struct JobsFileCase {
  const char* label;
  std::string fileName = "jobs.json";
  FileKind kind = FileKind::Content;
  std::string content = "";
  int status;
  std::string expected;  // in standard output or standard error
};

std::vector<JobsFileCase> jobsFileCases() {
  const std::size_t depth = 100'000;
  const std::string valid = jobsFile({jobEntry({.name = "a"})});
  std::string nestedObjects;
  for (std::size_t i = 0; i < depth; ++i) nestedObjects += "{\"a\":";
  nestedObjects += '1';
  nestedObjects.append(depth, '}');
  std::vector<JobsFileCase> cases = {
      {.label = "nested arrays as entries",
       .content = "{\"jobs\": [" + std::string(depth, '[') +
                  std::string(depth, ']') + "]}",
       .status = 1,
       .expected = "Skipping invalid job: Job entry must be a JSON object"},
      {.label = "nested objects in an ignored member",
       .content = jobsFile(
           {jobEntry({.name = "a", .extra = ", \"x\": " + nestedObjects})}),
       .status = 1,
       .expected = "Job 'a': unknown member 'x'"},
      {.label = "nesting that never closes",
       .content = std::string(depth, '['),
       .status = 1,
       .expected = "Invalid JSON in jobs.json: "},
      {.label = "50 MB file",
       .content = "{\"jobs\": [" + jobEntry({.name = "a"}) +
                  "], \"padding\": \"" + std::string(50u << 20, 'x') + "\"}",
       .status = 0,
       .expected = "Configuration is valid: 1 job(s)"},
      {.label = "invalid UTF-8 in a name",
       .content = jobsFile({jobEntry({.name = "caf\xE9", .script = "a.lua"})}),
       .status = 1,
       .expected = "ill-formed UTF-8 byte"},
      {.label = "invalid UTF-8 in a script path",
       .content = jobsFile({jobEntry({.name = "a", .script = "\xFF\xFE.lua"})}),
       .status = 1,
       .expected = "ill-formed UTF-8 byte"},
      {.label = "lone surrogate escape",
       .content = jobsFile({jobEntry({.name = "a\\ud800", .script = "a.lua"})}),
       .status = 1,
       .expected =
           "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {.label = "invalid UTF-8 in the jobs file's own path",
       .fileName = "\xFF\xFEjobs.json",
       .content = valid,
       .status = 0,
       .expected = "Configuration: \xFF\xFEjobs.json"},
      {.label = "a directory",
       .kind = FileKind::Directory,
       .status = 1,
       .expected = "Cannot open jobs file: jobs.json"},
  };
  return cases;
}

TEST(HostileJobsFile, GivesAClearMessageAndLeavesTheFileAlone) {
  for (const JobsFileCase& c : jobsFileCases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir.path() / c.fileName;
    dir.writeFile("a.lua", "");  // --validate checks the script too
    switch (c.kind) {
      case FileKind::Content:
        dir.writeFile(c.fileName, c.content);
        break;
      case FileKind::Directory:
        fs::create_directory(path);
        break;
    }
    // A log file name that is not UTF-8 either, on every row.
    const testutil::RunResult result =
        testutil::runTickwork({"--no-color", "-c", c.fileName, "-l",
                               "logs/\xFFlog.txt", "--validate"},
                              inDir(dir));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.expected));
    if (c.kind == FileKind::Content) {
      EXPECT_TRUE(dir.readFile(c.fileName) == c.content);
    }
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // The log file's odd name is kept byte for byte.
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "\xFFlog.txt"));
  }
}

// Opening a FIFO without a writer blocks, and that would hang the program.
// A read that fails part-way must name the file; tests run as root in CI,
// where a file without permissions is still readable, so /proc/self/mem
// stands in for an unreadable file (reading its first page fails with EIO).
TEST(HostileJobsFile, FifoAndReadFailureGiveClearMessages) {
  TempDir dir;
  makeFifo(dir.path() / "fifo.json");
  const testutil::RunResult fifo = testutil::runTickwork(
      {"--no-color", "-c", "fifo.json", "--validate"}, inDir(dir));
  EXPECT_EQ(fifo.status, 1);
  EXPECT_THAT(fifo.err, HasSubstr("Cannot open jobs file: fifo.json"));

  const testutil::RunResult unreadable = testutil::runTickwork(
      {"--no-color", "-c", "/proc/self/mem", "--validate"}, inDir(dir));
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err,
              HasSubstr("Failed to read jobs file: /proc/self/mem"));
}

// --- Job scripts ----------------------------------------------------------

struct ScriptCase {
  const char* name;     // the job's name and its script's base name
  const char* code;     // nullptr: the script is made by the test
  const char* failure;  // in "Job '<name>' failed: ..."; nullptr: succeeds
};

constexpr ScriptCase kScriptCases[] = {
    {.name = "recurse",
     .code = "local function f() return 1 + f() end\nf()\n",
     .failure = "recurse.lua:1: stack overflow"},
    {.name = "metamethod",
     .code = "local t = setmetatable({}, {__index = function(t, k) return "
             "t[k] end})\n"
             "return t.x\n",
     .failure = "C stack overflow"},
    {.name = "tostring",
     .code = "local t = setmetatable({}, {})\n"
             "getmetatable(t).__tostring = function(v) return tostring(v) "
             "end\n"
             "print(t)\n",
     .failure = "C stack overflow"},
    {.name = "coroutines",
     .code = "local function f() coroutine.wrap(f)() end\nf()\n",
     .failure = "C stack overflow"},
    {.name = "popen",
     .code = "local p = io.popen('echo popen-output')\n"
             "print(p:read('l'))\n"
             "assert(p:close())\n",
     .failure = nullptr},
    {.name = "directory",
     .code = nullptr,
     .failure = "Failed to read script: directory.lua"},
    {.name = "fifo",
     .code = nullptr,
     .failure = "Cannot open script: fifo.lua"},
    {.name = "device",
     .code = nullptr,
     .failure = "Cannot open script: /dev/zero"},
    {.name = "unreadable",
     .code = nullptr,
     .failure = "Failed to read script: /proc/self/mem"},
};

// Scripts that allocate without bound need the address-space limit.
constexpr ScriptCase kHogCase = {
    .name = "hog",
    .code =
        "local t = {}\nlocal chunk = string.rep('x', 1 << 20)\n"
        "while true do t[#t + 1] = chunk .. #t end\n",
    .failure = "not enough memory"};

std::string scriptPath(const ScriptCase& c) {
  const std::string name = c.name;
  if (name == "device") return "/dev/zero";
  if (name == "unreadable") return "/proc/self/mem";
  return name + ".lua";
}

void makeScript(const TempDir& dir, const ScriptCase& c) {
  const std::string name = c.name;
  if (c.code != nullptr) {
    dir.writeFile(scriptPath(c), c.code);
  } else if (name == "directory") {
    fs::create_directory(dir.path() / scriptPath(c));
  } else if (name == "fifo") {
    makeFifo(dir.path() / scriptPath(c));
  }
}

std::vector<ScriptCase> scriptCases() {
  std::vector<ScriptCase> cases(std::begin(kScriptCases),
                                std::end(kScriptCases));
  if (!kAddressSanitizer) cases.push_back(kHogCase);
  return cases;
}

// Polls `path` until it holds `text`.
bool waitForText(const fs::path& path, std::string_view text,
                 std::chrono::milliseconds timeout) {
  return testutil::pollUntil(
      [&] {
        std::error_code error;
        return fs::exists(path, error) &&
               testutil::readFile(path).find(text) != std::string::npos;
      },
      timeout, 50ms);
}

// Both output streams on `outFd`, the address-space limit where the build
// allows one.
RunOptions started(const TempDir& dir, int outFd) {
  RunOptions options = inDir(dir);
  options.outputFd = outFd;
  if (!kAddressSanitizer)
    options.addressSpaceLimitBytes = kAddressSpaceLimitBytes;
  return options;
}

// Checks the outcome logged for job `c.name` in `text`: the first line of
// its failure message holds `c.failure`, or the job finished.
void expectOutcome(const std::string& text, const ScriptCase& c) {
  const std::string job = std::string("Job '") + c.name + "'";
  if (c.failure == nullptr) {
    EXPECT_NE(text.find(job + " finished in "), std::string::npos);
    return;
  }
  const std::string::size_type at = text.find(job + " failed: ");
  ASSERT_NE(at, std::string::npos) << job << " did not fail";
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(c.failure));
}

TEST(HostileScript, RunReportsEachFailureAndEnds) {
  for (const ScriptCase& c : scriptCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeScript(dir, c);
    dir.writeFile(
        "jobs.json",
        jobsFile({jobEntry({.name = c.name, .script = scriptPath(c)})}));
    const fs::path console = dir.path() / "console.txt";
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(out, 0);
    Process process({"--no-color", "--run", c.name}, started(dir, out));
    ::close(out);
    const int status = process.wait(20s);
    const std::string text = testutil::readFile(console);
    EXPECT_EQ(status, c.failure == nullptr ? 0 : 1);
    expectOutcome(text, c);
    if (std::string_view(c.name) == "popen") {
      EXPECT_THAT(text, HasSubstr("[popen] popen-output"));
    }
  }
}

// All of them as jobs of one scheduler, with a healthy job after them: the
// scheduler outlives every failure and the healthy job keeps its rhythm.
TEST(HostileScript, SchedulerKeepsRunningThroughEveryOne) {
  TempDir dir;
  std::vector<std::string> entries;
  for (const ScriptCase& c : scriptCases()) {
    makeScript(dir, c);
    entries.push_back(jobEntry({.name = c.name, .script = scriptPath(c)}));
  }
  // Started by a script, a child must get SIGPIPE's default action back:
  // an ignored signal would stay ignored across its exec. The hog before it
  // leaves its garbage up to the address-space limit, and popen needs room
  // for the child's stack, so the script collects first.
  dir.writeFile("sigpipe.lua",
                "collectgarbage()\n"
                "local p = io.popen('grep SigIgn /proc/self/status')\n"
                "print(p:read('l'))\n"
                "p:close()\n");
  entries.push_back(jobEntry({.name = "sigpipe"}));
  dir.writeFile("canary.lua", "canary = (canary or 0) + 1\nprint(canary)\n");
  entries.push_back(jobEntry({.name = "canary"}));
  dir.writeFile("jobs.json", jobsFile(entries));

  const int out = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(out, 0);
  Process process({"--no-color"}, started(dir, out));
  ::close(out);
  const fs::path log = dir.path() / "logs" / "tickwork.log";
  // The second run of the canary comes after every hostile job's first.
  const bool ranTwice = waitForText(log, "[canary] 2\n", 60s);
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(30s), 0);
  const std::string text = testutil::readFile(log);
  ASSERT_TRUE(ranTwice);
  for (const ScriptCase& c : scriptCases()) {
    SCOPED_TRACE(c.name);
    expectOutcome(text, c);
  }
  EXPECT_THAT(text, HasSubstr("Scheduler stopped\n"));

  const std::string::size_type at = text.find("[sigpipe] SigIgn:");
  ASSERT_NE(at, std::string::npos) << text;
  const unsigned long ignored =
      std::strtoul(text.c_str() + at + 17, nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored";
}

// `tickwork | tee out.log`, then tee goes away: console writes fail from
// then on, the scheduler and its log file go on.
TEST(HostileConsole, SchedulerOutlivesAStandardOutputReaderThatLeft) {
  TempDir dir;
  dir.writeFile("tick.lua", "ticks = (ticks or 0) + 1\nprint(ticks)\n");
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  int pipeFds[2];
  // Close-on-exec, so that the program holds the write end alone and the
  // reader's leaving makes its writes fail.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  RunOptions options = inDir(dir);
  options.outputFd = pipeFds[1];
  Process process({"--no-color"}, options);
  ::close(pipeFds[1]);

  std::string seen;
  testutil::pollUntil(
      [&] {
        // A bounded wait for output, so that the deadline still holds.
        pollfd ready{pipeFds[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) return true;  // the program ended its output
        seen.append(buffer, static_cast<std::size_t>(n));
        return seen.find("[tick] 1") != std::string::npos;
      },
      20s, 0ms);
  ::close(pipeFds[0]);  // the reader leaves
  ASSERT_THAT(seen, HasSubstr("[tick] 1"));

  const fs::path log = dir.path() / "logs" / "tickwork.log";
  const bool wentOn = waitForText(log, "[tick] 3\n", 20s);
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  EXPECT_TRUE(wentOn);
  const std::string text = testutil::readFile(log);
  EXPECT_THAT(text, HasSubstr("Scheduler stopped\n"));
  EXPECT_THAT(text, Not(HasSubstr("[ERROR]")));
}

// A reader that stops reading: what the pipe cannot take waits in the
// logger, and goes out once the reader is back, with nothing else logged
// meanwhile to push it.
TEST(HostileConsole, LinesHeldForAStalledReaderGoOutWhenItReads) {
  TempDir dir;
  constexpr int kLines = 4000;  // about 400 KB: far more than a pipe holds
  dir.writeFile("burst.lua",
                "if not burst then\n"
                "  burst = true\n"
                "  for i = 1, " +
                    std::to_string(kLines) +
                    " do cron.warn(('x'):rep(100)) end\n"
                    "  cron.warn('last line')\n"
                    "end\n");
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "burst"})}));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  RunOptions options = inDir(dir);
  options.outputFd = pipeFds[1];
  // Only the burst reaches the console; later runs log below Warn.
  Process process({"--no-color", "--log-level", "warn"}, options);
  ::close(pipeFds[1]);

  const fs::path log = dir.path() / "logs" / "tickwork.log";
  const bool burstEnded = waitForText(log, "Job 'burst' finished in ", 20s);
  std::string seen;
  const bool allOut = testutil::pollUntil(
      [&] {
        pollfd ready{pipeFds[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) return true;
        seen.append(buffer, static_cast<std::size_t>(n));
        return seen.find("[burst] last line\n") != std::string::npos;
      },
      20s, 0ms);
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.wait(20s), 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(burstEnded);
  EXPECT_TRUE(allOut);
  std::size_t lines = 0;
  for (auto at = seen.find("[burst] xxx"); at != std::string::npos;
       at = seen.find("[burst] xxx", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
}

}  // namespace

// --- The log file ---------------------------------------------------------

// `-l /dev/null` is the natural way to keep no log file. Rotating it would
// rename the device away and put a plain file in its place. A FIFO with a
// reader stands in for the device: no privileges needed, nothing at risk.
TEST(HostileLogFile, ANonRegularFileIsNeverRotated) {
  TempDir dir;
  const fs::path fifo = dir.path() / "null";
  makeFifo(fifo);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    Logger::Options options = testutil::quietLoggerOptions(fifo);
    options.maxFileSize = 200;
    options.maxBackups = 2;
    Logger logger(options);
    ASSERT_TRUE(logger.fileOpen());
    // Well below the pipe's capacity, so no write waits for the reader.
    for (int i = 0; i < 40; ++i) logger.info("a line of about fifty bytes");
    EXPECT_TRUE(logger.fileOpen());
  }
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(fs::exists(dir.path() / "null.1"));
}
