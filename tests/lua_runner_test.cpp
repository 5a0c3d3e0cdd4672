#include "lua_runner.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_loop.h"
#include "logger.h"
#include "test_util.h"
#include "time_util.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;
using testutil::consoleMessages;

// The console threshold is Trace, so a line missing from a capture was not logged at all, rather
// than filtered out by its level.
Logger::Options consoleOnly() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Trace;
  return options;
}

// Lines keep their order within each stream, but the order between the two streams is lost: a
// script that logs info, warning, info gives two lines in out and one in err, with nothing to say
// which came first.
struct Outcome {
  ScriptResult result;
  std::vector<std::string> out;  // Trace, Debug and Info lines
  std::vector<std::string> err;  // Warn and Error lines
};

// Both lists are compared in full, so an empty list means that the stream must stay silent, not
// that it goes unchecked.
struct LogCase {
  const char* code;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class LuaRunnerTest : public testing::Test {
 protected:
  // Runs `code` as if it were the file jobs/a.lua of the job "backup".
  Outcome run(std::string_view code, std::string_view jobName = "backup") {
    // The outcome is declared outside the block so that it outlives the captures. Their text has
    // to be read inside the block, and both have ended before the caller's assertions run.
    Outcome outcome;
    {
      testutil::CaptureStream out(std::cout);
      testutil::CaptureStream err(std::cerr);
      // By Lua's convention a chunk name that starts with "@" is a file name, which is why
      // messages from these scripts begin with "jobs/a.lua:" and a line number, without the "@".
      outcome.result = runner_.runString(code, "@jobs/a.lua", jobName);
      outcome.out = consoleMessages(out.text());
      outcome.err = consoleMessages(err.text());
    }
    return outcome;
  }

  // The same for a script file: its chunk is cached from its second run.
  Outcome runFile(const std::filesystem::path& path,
                  std::string_view jobName = "backup") {
    Outcome outcome;
    {
      testutil::CaptureStream out(std::cout);
      testutil::CaptureStream err(std::cerr);
      outcome.result = runner_.runFile(path, jobName);
      outcome.out = consoleMessages(out.text());
      outcome.err = consoleMessages(err.text());
    }
    return outcome;
  }

  // Each case's code runs and succeeds, and logs exactly its lines.
  void expectLogs(std::span<const LogCase> cases) {
    // The cases run in order on the same runner, so a global set by one is visible to those after
    // it. The checks are EXPECTs, so a failing case does not keep the rest from running.
    for (const LogCase& c : cases) {
      SCOPED_TRACE(c.code);
      const Outcome r = run(c.code);
      EXPECT_TRUE(r.result.success) << r.result.errorMessage;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }

  // Called after something went wrong, this runs one more script on the same runner. The exact
  // line shows that print is bound, that the logger writes to the console again and that the job
  // name is right.
  void expectUsable() {
    const Outcome next = run("print('still here')");
    EXPECT_TRUE(next.result.success) << next.result.errorMessage;
    EXPECT_THAT(next.out, testing::ElementsAre("INFO  [backup] still here"));
  }

  // The logger must be declared before the runner: members are destroyed in reverse order, and
  // closing the runner can still log, because finalisers run then and may call print.
  Logger logger_{consoleOnly()};
  LuaRunner runner_{logger_};
};

TEST_F(LuaRunnerTest, LogFunctionsFormatTheirArguments) {
  // Arguments are joined by tabs, and an empty message still leaves the space after the job name.
  // Number formatting is Lua's: 2^53 is a float, 9007199254740992, and at 14 significant digits
  // becomes 9.007199254741e+15; 7 // 2 stays the integer 3, and 1.0 keeps its ".0".
  const LogCase cases[] = {
      {"print('a', 1, nil)", {"INFO  [backup] a\t1\tnil"}, {}},
      {"print()", {"INFO  [backup] "}, {}},
      {"cron.log('x', 2^53, 7 // 2, 1.0, false)",
       {"INFO  [backup] x\t9.007199254741e+15\t3\t1.0\tfalse"},
       {}},
      {"cron.warn('disk', 93.5)", {}, {"WARN  [backup] disk\t93.5"}},
      {"cron.error()", {}, {"ERROR [backup] "}},
      {"print(setmetatable({}, {__tostring = function() return 'obj' end}))",
       {"INFO  [backup] obj"},
       {}},
      // Control characters reach the console as visible text.
      {"print('a\\0b\\27[2J')", {"INFO  [backup] a\\0b\\x1b[2J"}, {}},
      {"print('one') cron.warn('two') print('three')",
       {"INFO  [backup] one", "INFO  [backup] three"},
       {"WARN  [backup] two"}},
  };
  expectLogs(cases);
}

// What goes to the standard streams is the run's own log lines; a line is
// logged at its end, and the rest when the run ends.
TEST_F(LuaRunnerTest, StandardStreamsAreLoggedLineByLine) {
  const LogCase cases[] = {
      {"io.write('a\\n', 'b', 1, ' ', 2.5, '\\n')",
       {"INFO  [backup] a", "INFO  [backup] b1 2.5"},
       {}},
      {"io.write('no end')", {"INFO  [backup] no end"}, {}},
      {"io.stdout:write('x'):write('y\\n') io.stderr:write('e1\\ne2')",
       {"INFO  [backup] xy"},
       {"WARN  [backup] e1", "WARN  [backup] e2"}},
      // The pieces of a line wait for its end, whatever is logged between.
      {"io.write('pa') print('p') io.write('rt\\n')",
       {"INFO  [backup] p", "INFO  [backup] part"},
       {}},
      {"io.output():write('via output\\n') io.flush() io.stdout:flush()",
       {"INFO  [backup] via output"},
       {}},
      {"print(io.type(io.stdout)) print(io.stdout:close()) print(io.close())",
       {"INFO  [backup] file", "INFO  [backup] nil\tcannot close standard file",
        "INFO  [backup] nil\tcannot close standard file"},
       {}},
      {"print(io.stdout:seek()) print(io.stdout:read())",
       {"INFO  [backup] nil\tIllegal seek\t29",
        "INFO  [backup] nil\tBad file descriptor\t9"},
       {}},
      {"assert(io.write('') == io.stdout and io.output() == io.stdout)",
       {},
       {}},
      // Arguments are numbered as Lua numbers them.
      {"print(pcall(io.write, 'a', {}))",
       {"INFO  [backup] false\tbad argument #2 to 'io.write' (string "
        "expected, got table)"},
       {}},
  };
  expectLogs(cases);
}

TEST_F(LuaRunnerTest, AFileMadeTheOutputIsWrittenAsInLua) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  const Outcome r = run("io.output('" + path +
                        "') io.write('in the file\\n') io.close()\n"
                        "io.output(io.stdout) io.write('logged\\n')\n"
                        "local ok, message = pcall(io.output, '" +
                        (dir.path() / "missing/x").string() +
                        "')\n"
                        "print(ok, message)\n"
                        "print(pcall(io.output, 42))\n");
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  EXPECT_EQ(testutil::readFile(path), "in the file\n");
  ASSERT_EQ(r.out.size(), 3u) << testing::PrintToString(r.out);
  EXPECT_EQ(r.out[0], "INFO  [backup] logged");
  EXPECT_THAT(r.out[1], testing::HasSubstr("false\tcannot open file '"));
  EXPECT_THAT(r.out[1], testing::HasSubstr("No such file or directory"));
  EXPECT_THAT(r.out[2], testing::HasSubstr("FILE* expected, got number"));
  // A run's choice of output is its own: the next run writes to the log.
  EXPECT_THAT(run("io.output(io.open('" + path +
                  "', 'a')) io.write('2\\n') io.output():close()")
                  .out,
              testing::IsEmpty());
  EXPECT_THAT(run("io.write('back\\n')").out,
              testing::ElementsAre("INFO  [backup] back"));
  EXPECT_EQ(testutil::readFile(path), "in the file\n2\n");
}

TEST_F(LuaRunnerTest, AnEndlessLineIsLoggedInPiecesOfTheCap) {
  const Outcome r = run("io.write(string.rep('x', 150000))");
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  ASSERT_EQ(r.out.size(), 3u);
  std::size_t total = 0;
  for (const std::string& line : r.out) {
    EXPECT_TRUE(line.starts_with("INFO  [backup] x"));
    total += line.size() - std::string("INFO  [backup] ").size();
  }
  EXPECT_EQ(total, 150000u);
}

TEST_F(LuaRunnerTest, LogsTypeNameAndAddressOfPlainValues) {
  const Outcome r =
      run("print(true, nil, {}, setmetatable({}, {__name = 'Thing'}))");
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  // The size check is an ASSERT because r.out[0] is read next, which would be undefined on an
  // empty vector.
  ASSERT_EQ(r.out.size(), 1u);
  // Addresses differ between runs, so only their form is matched. The regex must cover the whole
  // line, and __name takes the place of "table" for the last value.
  EXPECT_THAT(r.out[0], MatchesRegex("INFO  \\[backup\\] true\tnil\t"
                                     "table: 0x[0-9a-f]+\tThing: 0x[0-9a-f]+"));
}

TEST_F(LuaRunnerTest, CronTableNamesTheJobAndItsStartTime) {
  // The clock is read before and after the run, and the script's stamp must lie between the two.
  // The cast drops any fraction: a start at 100.7 becomes 100, so an integer stamp of 100 from the
  // same second still passes.
  const auto before = static_cast<std::time_t>(timeutil::currentSeconds());
  const Outcome r =
      run("assert(math.type(cron.timestamp) == 'integer')\n"
          "cron.log(cron.name, cron.timestamp)",
          "nightly");
  const auto after = static_cast<std::time_t>(timeutil::currentSeconds());
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  ASSERT_EQ(r.out.size(), 1u);
  const std::string prefix = "INFO  [nightly] nightly\t";
  // The prefix is asserted first because the next line cuts it off and parses what remains; on
  // another text substr or stoll could throw.
  ASSERT_THAT(r.out[0], StartsWith(prefix));
  const long long stamp = std::stoll(r.out[0].substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// Runs started in quick succession share one reading of the system clock
// for their timestamps: each still names the second it started in, never
// one after what os.time() says inside the run.
TEST_F(LuaRunnerTest, RunsInARowEachSeeTheSecondTheyStartIn) {
  for (int i = 0; i < 500; ++i) {
    const auto before = timeutil::currentSeconds();
    const Outcome r =
        run("assert(cron.timestamp <= os.time()) cron.log(cron.timestamp)");
    const auto after = timeutil::currentSeconds();
    ASSERT_TRUE(r.result.success) << r.result.errorMessage;
    ASSERT_EQ(r.out.size(), 1u);
    const long long stamp =
        std::stoll(r.out[0].substr(std::string("INFO  [backup] ").size()));
    ASSERT_GE(stamp, before) << "run " << i;
    ASSERT_LE(stamp, after) << "run " << i;
  }
}

// "Now" in os.time and os.date is the clock cron.timestamp comes from;
// every other form is Lua's own.
TEST_F(LuaRunnerTest, OsTimeAndOsDateReadNowFromTheTimestampsClock) {
  // os.time reads a table as local time, so the expected 946684800 for midnight on 1 January 2000
  // holds only with the zone fixed to UTC.
  const testutil::ScopedTimeZone zone("UTC");
  const auto before = static_cast<std::time_t>(timeutil::currentSeconds());
  const Outcome r =
      run("cron.log(os.time())\n"
          "cron.log(os.time(os.date('*t')), os.time(os.date('*t', nil)))\n"
          "assert(os.date() == os.date('%c'))\n"
          "cron.log(os.time({year = 2000, month = 1, day = 1, hour = 0}),"
          " os.date('!%Y-%m-%d', 86400), os.date('!*t', 0).year)");
  const auto after = static_cast<std::time_t>(timeutil::currentSeconds());
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  ASSERT_EQ(r.out.size(), 3u);
  const std::string prefix = "INFO  [backup] ";
  // Only the first two lines hold current times, one value on the first and two on the second. The
  // second value of line two comes from os.date('*t', nil), where an explicit nil must count as a
  // time left out.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(r.out[i]);
    std::istringstream fields(r.out[i].substr(prefix.size()));
    // Extraction fails when the fields run out, which ends the loop, so the same code handles
    // lines with one value or two.
    for (long long now = 0; fields >> now;) {
      EXPECT_GE(now, before);
      EXPECT_LE(now, after);
    }
  }
  // 86400 seconds is exactly one day after the epoch, hence 1970-01-02. The "!" forms ask for UTC,
  // and the explicit times must not be replaced by the current one.
  EXPECT_EQ(r.out[2], prefix + "946684800\t1970-01-02\t1970");
}

struct FailureCase {
  const char* code;
  const char* message;  // the start of errorMessage
  bool traceback;       // a stack traceback follows the first line
};

TEST_F(LuaRunnerTest, FailuresComeBackAsResultsAndTheRunnerCarriesOn) {
  const FailureCase cases[] = {
      {"\n\n\n\nos.exit(0)",
       "jobs/a.lua:5: os.exit() is not allowed inside a job script", true},
      {"local x = 1\nerror('boom')", "jobs/a.lua:2: boom", true},
      {"error(42)", "42", true},
      {"error({code = 1})", "(non-string error)", true},
      {"error()", "(non-string error)", true},
      {"error(setmetatable({}, {__tostring = function() error('x') end}))",
       "(non-string error)", true},
      {"x = = 1", "jobs/a.lua:1: unexpected symbol near '='", false},
      // The message built so far is on the heap when the error unwinds it.
      {"print(string.rep('x', 100), setmetatable({}, {__tostring = "
       "function() error('no text') end}))",
       "jobs/a.lua:1: no text", true},
      {"print(setmetatable({}, {__tostring = function() return {} end}))",
       "jobs/a.lua:1: '__tostring' must return a string", true},
      {"local function f() return 1 + f() end f()",
       "jobs/a.lua:1: stack overflow", true},
      {"local t = setmetatable({}, {__index = function(t, k) return t[k] end})"
       "\nreturn t.x",
       "jobs/a.lua:1: C stack overflow", true},
      {"local t = setmetatable({}, {__tostring = function(s) print(s) end})\n"
       "print(string.rep('x', 100), t)",
       "C stack overflow", true},
      {"coroutine.yield()", "attempt to yield from outside a coroutine", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.code);
    const Outcome r = run(c.code);
    EXPECT_FALSE(r.result.success);
    // Only the start is compared, because a traceback with details of the Lua build may follow.
    EXPECT_THAT(r.result.errorMessage, StartsWith(c.message));
    if (c.traceback) {
      EXPECT_THAT(r.result.errorMessage, HasSubstr("\nstack traceback:\n"));
    } else if (*c.message != '\0') {
      // With no traceback expected, the message must match in full, so a stray traceback or
      // trailing text fails here. An empty expected message would leave the text unchecked.
      EXPECT_EQ(r.result.errorMessage, c.message);
    }
    // No case logs anything, not even those whose print has already converted 100 characters: a
    // line is written only once all its arguments are converted.
    EXPECT_TRUE(r.out.empty());
    EXPECT_GE(r.result.duration, 0.0);
    // A failed run must leave the runner able to run the next script, so this is checked after
    // every case and not just once at the end.
    expectUsable();
  }
}

TEST_F(LuaRunnerTest, ErrorLogsButDoesNotFailTheRun) {
  // The level of a logged line has no bearing on the outcome, and values returned by the script
  // are neither a failure nor a message.
  const Outcome r = run("cron.error('bad') return 1, 2, 3");
  EXPECT_TRUE(r.result.success);
  EXPECT_EQ(r.result.errorMessage, "");
  EXPECT_EQ(r.err, std::vector<std::string>{"ERROR [backup] bad"});
}

TEST_F(LuaRunnerTest, GlobalsPersistAcrossRunsOfAnyJob) {
  // The count goes 1 for job a and 2 for job b. The failing run then raises it to 3 before its
  // error and nothing rolls that back, so the last run prints 4.
  const char* code = "counter = (counter or 0) + 1 print(counter)";
  EXPECT_EQ(run(code, "a").out, std::vector<std::string>{"INFO  [a] 1"});
  EXPECT_EQ(run(code, "b").out, std::vector<std::string>{"INFO  [b] 2"});
  EXPECT_FALSE(run("counter = counter + 1 error('late')").result.success);
  EXPECT_EQ(run(code, "a").out, std::vector<std::string>{"INFO  [a] 4"});
}

// What a run sees of its cron table, the same on every way a run takes to
// it: six plain fields, no metatable, a table of its own every run; the
// job's functions are the job's from run to run.
TEST_F(LuaRunnerTest, EveryRunGetsACronTableOfItsOwn) {
  const char* probe =
      "local keys = {}\n"
      "for k, v in pairs(cron) do keys[#keys + 1] = k .. '=' .. type(v) end\n"
      "table.sort(keys)\n"
      "assert(getmetatable(cron) == nil and cron ~= seen)\n"
      "assert(seenLog == nil or (seenLog == cron.log and seenPrint == print))\n"
      "seen, seenLog, seenPrint = cron, cron.log, print\n"
      "print(table.concat(keys, ' '))";
  testutil::TempDir dir;
  const auto file = dir.writeFile("probe.lua", probe);
  for (const bool fromFile : {false, true}) {
    run("seen, seenLog, seenPrint = nil, nil, nil");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << (fromFile ? "file" : "text") << i);
      const Outcome r = fromFile ? runFile(file) : run(probe);
      ASSERT_TRUE(r.result.success) << r.result.errorMessage;
      EXPECT_EQ(r.out, std::vector<std::string>{
                           "INFO  [backup] error=function log=function "
                           "name=string sleep=function timestamp=number "
                           "warn=function"});
    }
  }
}

// A caller's slot for a job is a hint only: when another job takes it (a
// reload moved the jobs), each run still gets its own job's bindings.
TEST_F(LuaRunnerTest, AJobSlotTakenByAnotherJobMisleadsNoRun) {
  testutil::TempDir dir;
  const auto file = dir.writeFile("name.lua", "cron.log(cron.name) print(1)");
  struct Step {
    const char* job;
    std::size_t slot;
  };
  constexpr Step kSteps[] = {{"a", 0}, {"a", 0}, {"b", 0}, {"a", 0},
                             {"a", 1}, {"b", 1}, {"b", 7}, {"a", 0}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message() << step.job << " in " << step.slot);
    testutil::CaptureStream out(std::cout);
    const ScriptResult r =
        runner_.runFile(file, step.job, {.jobSlot = step.slot});
    ASSERT_TRUE(r.success) << r.errorMessage;
    const std::string prefix = std::string("INFO  [") + step.job + "] ";
    EXPECT_EQ(consoleMessages(out.text()),
              (std::vector<std::string>{prefix + step.job, prefix + "1"}));
  }
}

// Whatever a run did to cron, print, os.exit, the globals or os, the next
// run gets its own; from text and from a cached file alike (where most
// runs of a job take a shorter way to their bindings).
TEST_F(LuaRunnerTest, BindingsAreRenewedEveryRun) {
  const char* spoilers[] = {
      "cron = nil print = nil os.exit = function() end",
      "cron.name = 'other' cron.log = function() end",
      // One element on two lines; the parentheses tell clang so.
      ("setmetatable(_G, {__newindex = function() error('locked') end,"
       " __index = function() error('locked') end}) cron = nil print = nil"),
      ("os.exit = nil setmetatable(os, {__newindex = function() "
       "error('locked') end})"),
      "os = nil",
  };
  testutil::TempDir dir;
  const auto check =
      dir.writeFile("check.lua", "print(cron.name) cron.warn('w') os.exit()");
  for (const bool fromFile : {false, true}) {
    for (const char* spoiler : spoilers) {
      SCOPED_TRACE(testing::Message()
                   << spoiler << (fromFile ? " (file)" : ""));
      EXPECT_TRUE(run(spoiler).result.success);
      // Twice: the first run of a file compiles it.
      for (int i = 0; i < (fromFile ? 2 : 1); ++i) {
        const Outcome r = fromFile ? runFile(check, "fresh")
                                   : run("print(cron.name) cron.warn('w') "
                                         "os.exit()",
                                         "fresh");
        EXPECT_EQ(r.out, std::vector<std::string>{"INFO  [fresh] fresh"});
        EXPECT_EQ(r.err, std::vector<std::string>{"WARN  [fresh] w"});
        if (std::string_view(spoiler) == "os = nil") {
          EXPECT_THAT(r.result.errorMessage,
                      HasSubstr("attempt to index a nil"));
        } else {
          EXPECT_THAT(r.result.errorMessage,
                      HasSubstr(".lua:1: os.exit() is not allowed"));
        }
      }
      run("setmetatable(_G, nil) setmetatable(package.loaded.os, nil) "
          "os = package.loaded.os");
    }
  }
}

TEST_F(LuaRunnerTest, MegabytesOfOutputAreLoggedCutAtTheCap) {
  const Outcome big = run("print(string.rep('x', 8 << 20))");
  ASSERT_TRUE(big.result.success) << big.result.errorMessage;
  ASSERT_EQ(big.out.size(), 1u);
  // The message is "[backup] " and the string; the marker counts every byte
  // of it that the line leaves out, whichever side cut it.
  const std::size_t kept = Logger::kMaxMessageBytes - 9;
  EXPECT_EQ(big.out[0], "INFO  [backup] " + std::string(kept, 'x') +
                            " \u2026 (" + std::to_string((8u << 20) - kept) +
                            " bytes cut)");
  const Outcome split = run("print(string.rep('x', 65526) .. '\\u{2500}')");
  ASSERT_EQ(split.out.size(), 1u);
  EXPECT_EQ(split.out[0], "INFO  [backup] " + std::string(65526, 'x') +
                              " \u2026 (3 bytes cut)");

  // Many short lines in one run must all arrive. The exact count catches lost or merged lines, and
  // the last line shows that the order held to the end.
  const Outcome many =
      run("for i = 1, 20000 do print(i, string.rep('y', 100)) end");
  ASSERT_TRUE(many.result.success) << many.result.errorMessage;
  ASSERT_EQ(many.out.size(), 20000u);
  EXPECT_THAT(many.out.back(), StartsWith("INFO  [backup] 20000\tyyy"));
}

// A console stream that fails on write, with exceptions enabled, makes every
// console line throw out of the logger.
class BrokenConsole {
 public:
  // Stream output functions normally swallow what a buffer throws and just set badbit. With badbit
  // in the exception mask they rethrow it, which is how the buffer's own error gets out to the
  // logger.
  BrokenConsole() : previous_(std::cout.rdbuf(&buffer_)) {
    std::cout.exceptions(std::ios::badbit);
  }
  // The mask is reset first so that nothing after it can throw out of the destructor. The old
  // buffer must be back before buffer_ is destroyed, or std::cout would keep a dangling pointer.
  ~BrokenConsole() {
    std::cout.exceptions(std::ios::goodbit);
    std::cout.rdbuf(previous_);
    std::cout.clear();
  }
  BrokenConsole(const BrokenConsole&) = delete;
  BrokenConsole& operator=(const BrokenConsole&) = delete;

 private:
  // Both virtual functions are needed: blocks of text go through xsputn, and single characters go
  // through overflow because this buffer has no put area.
  struct Buffer : std::streambuf {
    std::streamsize xsputn(const char*, std::streamsize) override {
      throw std::runtime_error("console is gone");
    }
    int_type overflow(int_type) override {
      throw std::runtime_error("console is gone");
    }
  };
  // Must stay above previous_, whose initialiser hands this buffer to std::cout; members are built
  // in declaration order, so the buffer is complete by then.
  Buffer buffer_;
  std::streambuf* previous_;
};

TEST_F(LuaRunnerTest, LoggerFailureBecomesAScriptError) {
  {
    // The block confines the broken console, because expectUsable() below needs the real stream
    // back.
    BrokenConsole broken;
    const ScriptResult r = runner_.runString(
        "local ok, err = pcall(print, string.rep('z', 200))\n"
        "assert(not ok and err == 'console is gone', err)\n"
        "print(string.rep('z', 200))",
        "@jobs/a.lua", "backup");
    EXPECT_FALSE(r.success);
    // The first failure leaves the stream bad, so the stream's own error
    // comes out of the second call.
    EXPECT_THAT(r.errorMessage, StartsWith("jobs/a.lua:3: "));
    EXPECT_THAT(r.errorMessage, HasSubstr("\n\t[C]: in function 'print'\n"));
  }
  expectUsable();
}

TEST_F(LuaRunnerTest, BytecodeIsRefused) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir.path() / "compiled.luac";
  // The bytecode is written by a script on this same runner, using string.dump, so it is in the
  // format of the very Lua that must then refuse it. The path is pasted into a quoted Lua string.
  const std::string writer = "local f = assert(io.open('" + path.string() +
                             "', 'wb')) f:write(string.dump(function() end))"
                             " f:close()";
  ASSERT_TRUE(run(writer).result.success);
  const ScriptResult r = runner_.runFile(path, "backup");
  EXPECT_FALSE(r.success);
  // The exact match also shows that there is no position or traceback: the chunk is turned down
  // while loading, before any of its code runs.
  EXPECT_EQ(r.errorMessage, "attempt to load a binary chunk (mode is 't')");
}

TEST_F(LuaRunnerTest, RunFileNamesTheScriptByItsPath) {
  testutil::TempDir dir;
  // The error is on the second line, so the message must begin with the full path and ":2:", where
  // runString used the chunk name it was given.
  const std::filesystem::path failing =
      dir.writeFile("jobs/a.lua", "local x = 1\nerror('boom')\n");
  const std::filesystem::path empty = dir.writeFile("jobs/empty.lua", "");
  const std::filesystem::path crlf =
      dir.writeFile("jobs/crlf.lua", "print('a')\r\nprint('b')\r\n");

  const ScriptResult failed = runner_.runFile(failing, "backup");
  EXPECT_FALSE(failed.success);
  EXPECT_THAT(failed.errorMessage,
              StartsWith(failing.string() + ":2: boom\nstack traceback:\n"));

  // An empty file is a valid Lua chunk that does nothing, so it has to succeed. The duration
  // bounds check that it is an elapsed time and not, say, a clock reading.
  const ScriptResult ok = runner_.runFile(empty, "backup");
  EXPECT_TRUE(ok.success) << ok.errorMessage;
  EXPECT_GE(ok.duration, 0.0);
  EXPECT_LT(ok.duration, 1.0);

  // Lua takes "\r\n" as a single line break, so both statements run and no carriage return shows
  // up in the output.
  testutil::CaptureStream out(std::cout);
  EXPECT_TRUE(runner_.runFile(crlf, "backup").success);
  EXPECT_EQ(consoleMessages(out.text()),
            (std::vector<std::string>{"INFO  [backup] a", "INFO  [backup] b"}));
}

TEST_F(LuaRunnerTest, UnreadableFilesFailWithoutRunning) {
  testutil::TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing.lua";
  const std::filesystem::path directory = dir.path() / "jobs";
  std::filesystem::create_directory(directory);

  const ScriptResult notThere = runner_.runFile(missing, "backup");
  EXPECT_FALSE(notThere.success);
  EXPECT_EQ(notThere.errorMessage, "Cannot open script: " + missing.string() +
                                       ": No such file or directory");
  EXPECT_EQ(notThere.duration, 0.0);

  const ScriptResult notAFile = runner_.runFile(directory, "backup");
  EXPECT_FALSE(notAFile.success);
  EXPECT_EQ(notAFile.errorMessage,
            "Failed to read script: " + directory.string());
  EXPECT_EQ(notAFile.duration, 0.0);
}

// The check itself has its table in file_trust_test; here, that the runner
// applies it to the file it opened, also to a cached chunk whose mode
// changed, and that --insecure-files lifts it.
TEST_F(LuaRunnerTest, ScriptsOthersCanChangeAreRefused) {
  testutil::TempDir dir;
  const std::filesystem::path script =
      dir.writeFile("shared.lua", "print('ran')");
  // This first run must succeed, so that the later refusal can only come from the change of mode;
  // it also gives the runner a chunk to cache.
  ASSERT_TRUE(runner_.runFile(script, "backup").success);

  // Only a permission bit is added and the text stays the same, so a check of content alone would
  // not notice the change.
  std::filesystem::permissions(script, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  const ScriptResult refused = runner_.runFile(script, "backup");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.errorMessage,
            "Script is writable by other users: " + script.string());

  // The switch is thrown on the same runner, which must then accept the file it has just refused,
  // with its mode unchanged.
  runner_.setInsecureFiles(true);
  EXPECT_TRUE(runner_.runFile(script, "backup").success);
}

TEST(LuaRunner, ClosingRunsPendingFinalisers) {
  // The fixture is not used here because its runner lives until the test is over, while this test
  // must destroy one and then read the output. The logger and the capture are declared outside the
  // block so that both outlive it.
  Logger logger(consoleOnly());
  testutil::CaptureStream out(std::cout);
  {
    LuaRunner runner(logger);
    EXPECT_EQ(&runner.logger(), &logger);
    // The global keep holds the table reachable, so the collector cannot finalise it early and
    // __gc has to wait for the state to close. A chunk name starting with "=" is used as it
    // stands, not as a file name.
    ASSERT_TRUE(runner
                    .runString("keep = setmetatable({}, {__gc = function() "
                               "print('closing') end})",
                               "=gc", "backup")
                    .success);
    // Nothing has been logged yet, which ties the line checked below to the destruction of the
    // runner.
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(consoleMessages(out.text()),
            std::vector<std::string>{"INFO  [backup] closing"});
}

TEST_F(LuaRunnerTest, ReplacedGlobalTableFailsLaterRunsWithoutCrashing) {
  // Lua keeps the global table at index 2 of its registry, and here a number takes its place. The
  // run that does this still succeeds, as its own chunk already holds the table; a later run has
  // nowhere to put its bindings and must report that as a result.
  EXPECT_TRUE(run("debug.getregistry()[2] = 1").result.success);
  const Outcome r = run("print('x')");
  EXPECT_FALSE(r.result.success);
  EXPECT_EQ(r.result.errorMessage, "the global table is missing");
}

// --- Commands, pipes and waits ------------------------------------------

TEST_F(LuaRunnerTest, CommandsKeepTheirLuaResultsAndLogTheirOutput) {
  // In the pipe case the three 'n' reads stop just before the first line break, so 'l' returns the
  // empty rest of that line. 'L' keeps its line break, shown as "|", and the extra parentheses
  // drop gsub's count. At the end of the data 'a' still gives an empty string, while 'l' and 0
  // give nil. Likewise read(2, 0, 10, 1) on abcdef yields ab, an empty string, cdef and then nil.
  const LogCase cases[] = {
      {"print(os.execute('exit 3'))", {"INFO  [backup] nil\texit\t3"}, {}},
      {"print(os.execute('kill -TERM $$'))",
       {"INFO  [backup] nil\tsignal\t15"},
       {}},
      {"print(os.execute())", {"INFO  [backup] true"}, {}},
      {"print(os.execute('echo out; echo err >&2; printf tail'))",
       {"INFO  [backup] out", "INFO  [backup] tail",
        "INFO  [backup] true\texit\t0"},
       {"WARN  [backup] err"}},
      {"local p = io.popen([[printf '1 2.5 0x10\\nline2\\nrest']])\n"
       "print(p:read('n', 'n', 'n')) print(p:read('l'))\n"
       "print((p:read('L'):gsub('\\n', '|')))\n"
       "print(p:read('a')) print(p:read('a'), p:read('l'), p:read(0))\n"
       "print(p:close())",
       {"INFO  [backup] 1\t2.5\t16", "INFO  [backup] ", "INFO  [backup] line2|",
        "INFO  [backup] rest", "INFO  [backup] \tnil\tnil",
        "INFO  [backup] true\texit\t0"},
       {}},
      {"local p = io.popen('printf abcdef') print(p:read(2, 0, 10, 1))",
       {"INFO  [backup] ab\t\tcdef\tnil"},
       {}},
      {"local p = io.popen('echo x; echo nan') print(p:read('n', 'l'))",
       {"INFO  [backup] nil"},
       {}},
      {"for a, b in io.popen('seq 1 4'):lines('n', 'n') do print(a, b) end",
       {"INFO  [backup] 1\t2", "INFO  [backup] 3\t4"},
       {}},
      {"local w = io.popen('cat; echo bye >&2', 'w')\n"
       "assert(w:write('hello ', 1, ' ', 2.5, '\\n') == w)\n"
       "print(w:read('l')) print(w:close())",
       {"INFO  [backup] nil\tBad file descriptor\t9",
        "INFO  [backup] hello 1 2.5", "INFO  [backup] true\texit\t0"},
       {"WARN  [backup] bye"}},
      {"print(io.popen('exit 2'):close())",
       {"INFO  [backup] nil\texit\t2"},
       {}},
      {"print(#io.popen('head -c 3000000 /dev/zero'):read('a'))",
       {"INFO  [backup] 3000000"},
       {}},
      {"local p = io.popen('true') p:close() print(pcall(p.read, p))",
       {"INFO  [backup] false\tattempt to use a closed file"},
       {}},
      {"local p = io.popen('true') local gc = debug.getmetatable(p).__gc\n"
       "gc(p) gc(p) print(p, pcall(p.read, p))",
       {"INFO  [backup] file (closed)\tfalse\tattempt to use a closed file"},
       {}},
      {"print(pcall(io.popen, 'true', 'rw'))",
       {"INFO  [backup] false\tbad argument #2 to 'io.popen' (invalid mode)"},
       {}},
      {"cron.sleep(0.01) cron.sleep(-1) cron.sleep(0 / 0) print('slept')",
       {"INFO  [backup] slept"},
       {}},
      // In a coroutine of the script's own the same calls block.
      {"coroutine.wrap(function()\n"
       "  print(os.execute('echo in-co'))\n"
       "  local p = io.popen('echo piped')\n"
       "  print((p:read('a'):gsub('\\n', '|'))) p:close()\n"
       "  cron.sleep(0.01) print(coroutine.yield == nil)\n"
       "end)()",
       {"INFO  [backup] in-co", "INFO  [backup] true\texit\t0",
        "INFO  [backup] piped|", "INFO  [backup] false"},
       {}},
  };
  // The exact order matters too: what a command prints must be logged before the print that shows
  // its exit status, and a last piece without a line break, such as "tail", still becomes a line.
  // A format that fails ends the read, so 'n' on "x" gives a single nil and 'l' is not tried.
  expectLogs(cases);
}

// What the commands of scripts inherit: no blocked or ignored signal, and
// no descriptor but the standard three, not even one the script opened.
TEST_F(LuaRunnerTest, CommandsStartWithACleanSlate) {
  // ls is not the last command, so the shell forks it rather than exec
  // it, and no pipe of the shell's is open while ls reads its fds.
  const Outcome r =
      run("local keep = assert(io.open(os.tmpname(), 'w'))\n"
          "local p = io.popen([[grep -E '^Sig(Blk|Ign)' /proc/self/status;"
          " ls /proc/$$/fd; true]])\n"
          "print((p:read('a'):gsub('\\n', '|'))) p:close()");
  ASSERT_TRUE(r.result.success) << r.result.errorMessage;
  ASSERT_EQ(r.out.size(), 1u);
  const std::string& text = r.out[0];
  EXPECT_THAT(text, HasSubstr("SigBlk:\t0000000000000000|"));
  const auto ignored = text.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << text;
  // The low 31 bits are the standard signals; above them glibc keeps its
  // own.
  const unsigned long mask =
      std::strtoul(text.c_str() + ignored + 8, nullptr, 16);
  EXPECT_EQ(mask & 0x7fffffffUL, 0u) << text;
  EXPECT_THAT(text, testing::EndsWith("|0|1|2|"));
}

// The label names the case in failure messages, where several of the scripts would look much
// alike.
struct LimitCase {
  const char* label;
  const char* code;
};

// Each of these would run for good; the limit ends all of them, wherever
// the script is.
TEST_F(LuaRunnerTest, TimeLimitEndsEveryKindOfRun) {
  // Different ways of not noticing a limit: pcall would swallow an ordinary error and loop on, a
  // sort comparator runs under a C call that Lua cannot yield across, a sleeping or reading script
  // executes no Lua code at all, and the last two replace or clear the debug hook. The coroutine
  // variants repeat some of these where the script is not on the run's own coroutine.
  const LimitCase cases[] = {
      {"plain loop", "while true do end"},
      {"loop that catches errors",
       "while true do pcall(function() while true do end end) end"},
      {"loop in its own coroutine",
       "coroutine.wrap(function() while true do end end)()"},
      {"behind a C boundary",
       "table.sort({3, 2, 1}, function() while true do end end)"},
      {"sleep", "cron.sleep(60)"},
      {"command", "os.execute('sleep 60')"},
      {"command in its own coroutine",
       "coroutine.wrap(function() os.execute('sleep 60') end)()"},
      {"pipe read", "io.popen('sleep 60'):read('a')"},
      {"sleep in its own coroutine",
       "coroutine.wrap(function() cron.sleep(60) end)()"},
      {"hook of its own",
       "debug.sethook(function() end, 'l') while true do end"},
      {"hooks cleared", "debug.sethook() while true do end"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::CaptureStream out(std::cout);
    testutil::CaptureStream err(std::cerr);
    const ScriptResult r = runner_.runString(c.code, "@jobs/a.lua", "backup",
                                             {.timeoutSeconds = 0.1});
    EXPECT_FALSE(r.success);
    // success alone would not tell a time-out from a script error, so the outcome and the exact
    // message are both checked.
    EXPECT_EQ(r.outcome, RunOutcome::TimedOut);
    EXPECT_EQ(r.errorMessage, "time limit of 0.1 s exceeded");
    EXPECT_GE(r.duration, 0.1);
    // Commands are ended with their run, and nothing is left waiting.
    runner_.loop().runUntil([&] { return !runner_.endingCommands(); });
  }
  expectUsable();
}

TEST_F(LuaRunnerTest, AScriptsOwnHookStillRunsUnderATimeLimit) {
  testutil::CaptureStream out(std::cout);
  const ScriptResult r = runner_.runString(
      "local lines = 0\n"
      "debug.sethook(function(event) lines = lines + 1 end, 'l')\n"
      "local a = 1\n"
      "local b = 2\n"
      "debug.sethook()\n"
      "print(lines)",
      "@jobs/a.lua", "backup", {.timeoutSeconds = 10});
  EXPECT_TRUE(r.success) << r.errorMessage;
  EXPECT_EQ(consoleMessages(out.text()),
            std::vector<std::string>{"INFO  [backup] 3"});
}

TEST_F(LuaRunnerTest, AnEndedRunStillClosesItsVariables) {
  testutil::CaptureStream out(std::cout);
  // The loop never leaves the scope of guard by itself, so the __close handler can run only
  // because the limit ends the script. It still has a working print and its own cron.name, so the
  // bindings must last until the variables are closed.
  const ScriptResult r = runner_.runString(
      "local guard <close> = setmetatable({}, {__close = function()\n"
      "  print('closed', cron.name)\n"
      "end})\n"
      "while true do end",
      "@jobs/a.lua", "backup", {.timeoutSeconds = 0.05});
  EXPECT_EQ(r.outcome, RunOutcome::TimedOut);
  EXPECT_EQ(consoleMessages(out.text()),
            std::vector<std::string>{"INFO  [backup] closed\tbackup"});
}

TEST_F(LuaRunnerTest, AFailedRunClosesItsVariables) {
  const Outcome r =
      run("local guard <close> = setmetatable({}, {__close = function()\n"
          "  print('closed')\n"
          "end})\n"
          "error('boom')");
  // The error message is not checked here; what counts is that the handler ran and logged once
  // although the script failed.
  EXPECT_FALSE(r.result.success);
  EXPECT_EQ(r.out, std::vector<std::string>{"INFO  [backup] closed"});
}

// What one run leaves in the shared state that would break the next.
TEST_F(LuaRunnerTest, ARunCannotBreakLaterRuns) {
  // On its own coroutine and on the main thread, which new ones copy.
  EXPECT_TRUE(run("local hook = function() error('hooked') end\n"
                  "debug.sethook(debug.getregistry()[1], hook, 'l')\n"
                  "collectgarbage('stop') debug.sethook(hook, 'l')")
                  .result.success);
  // The previous run succeeded because its own hook was set by its last statement. This one would
  // fail with 'hooked' if a new coroutine inherited the main thread's hook, and would print false
  // if the collector were still stopped.
  const Outcome r = run("print(collectgarbage('isrunning'))");
  EXPECT_TRUE(r.result.success) << r.result.errorMessage;
  EXPECT_EQ(r.out, std::vector<std::string>{"INFO  [backup] true"});

  const Outcome locale = run("print(os.setlocale('de_DE.UTF-8', 'numeric'))");
  // setlocale returns nil where the German locale is not installed, and then there is nothing to
  // compare. Where it took effect, its decimal comma would turn 3.25 into 3,25 in the next run if
  // the setting carried over.
  if (locale.out != std::vector<std::string>{"INFO  [backup] nil"}) {
    EXPECT_EQ(run("print(3.25)").out,
              std::vector<std::string>{"INFO  [backup] 3.25"});
  }
}

// Coroutines of ended runs serve later runs, but never one a script kept:
// to it, that stays the dead coroutine of its own run.
TEST_F(LuaRunnerTest, ACoroutineAScriptKeptIsNoOtherRuns) {
  ASSERT_TRUE(run("kept = coroutine.running()").result.success);
  for (int i = 0; i < 3; ++i) {
    const Outcome r =
        run("print(coroutine.running() == kept, coroutine.status(kept))");
    EXPECT_TRUE(r.result.success) << r.result.errorMessage;
    EXPECT_EQ(r.out, std::vector<std::string>{"INFO  [backup] false\tdead"});
  }
}

// Adds runs that are started without waiting for their end. Their callbacks write to results_,
// which is destroyed before the inherited runner_, so a test that calls start() must also call
// waitAll() before it returns.
class RunFilesTest : public LuaRunnerTest {
 protected:
  // Starts `name` and records its result under its job name.
  void start(const std::string& name, const std::string& code) {
    const auto path = dir_.writeFile(name + ".lua", code);
    // The name is captured by copy, because the callback can run long after start() has returned
    // and the caller's string is gone. The empty braces leave the run options at their defaults.
    runner_.startFile(path, name, {}, [this, name](const ScriptResult& r) {
      results_.emplace_back(name, r);
    });
  }
  void waitAll() {
    // Waiting scripts make progress only while the loop runs, so this both drives them and waits
    // for them.
    runner_.loop().runUntil([&] { return runner_.activeRuns() == 0; });
  }

  testutil::TempDir dir_;
  // Filled in order of completion, not of start; the tests use that order to tell which run
  // finished first.
  std::vector<std::pair<std::string, ScriptResult>> results_;
};

// While one run waits, the other runs; each sees its own cron and print,
// and both share the globals.
TEST_F(RunFilesTest, RunsInterleaveWithTheirOwnBindings) {
  testutil::CaptureStream out(std::cout);
  // The first run sets shared and goes to sleep; the second reads it, sets answer and finishes.
  // When the first wakes it finds answer, but not the spoiled cron and print that the second
  // assigned to the same global names.
  start("first",
        "shared = 'from first'\n"
        "cron.sleep(0.05)\n"
        "print(cron.name, answer)");
  start("second",
        "answer = shared .. ' via second'\n"
        "cron = {name = 'spoiled'}\n"
        "print = function() end\n"
        "print('never logged')");
  waitAll();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].first, "second");
  EXPECT_EQ(results_[1].first, "first");
  for (const auto& [name, result] : results_) {
    EXPECT_TRUE(result.success) << name << ": " << result.errorMessage;
  }
  EXPECT_EQ(
      consoleMessages(out.text()),
      std::vector<std::string>{"INFO  [first] first\tfrom first via second"});
}

// A run that removes its own bindings before it waits finds them removed
// after the wait, while a run in between gets its own.
TEST_F(RunFilesTest, BindingsARunRemovedStayRemovedAcrossItsWait) {
  testutil::CaptureStream out(std::cout);
  // log and sleep are saved in locals because the script is about to remove the globals through
  // which it would reach them. Its nil values have to be restored after the wait just like real
  // bindings, or it would see those of the run in between.
  start("remover",
        "local log = cron.log\n"
        "local sleep = cron.sleep\n"
        "cron, print = nil, nil\n"
        "sleep(0.05)\n"
        "log('after the wait', cron, print)");
  start("between", "print(cron.name)");
  waitAll();
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& [name, result] : results_) {
    EXPECT_TRUE(result.success) << name << ": " << result.errorMessage;
  }
  EXPECT_EQ(
      consoleMessages(out.text()),
      (std::vector<std::string>{"INFO  [between] between",
                                "INFO  [remover] after the wait\tnil\tnil"}));
}

TEST_F(RunFilesTest, AStopCutsWaitingRunsShortAfterTheGrace) {
  // Both runs are waiting when the stop begins. With a grace of 0.2 s the 0.01 s sleep still ends
  // normally, while the 60 s sleep is cut off.
  start("sleeper", "cron.sleep(60)");
  start("quick", "cron.sleep(0.01)");
  runner_.setStopGrace(0.2);
  runner_.beginStop();
  waitAll();
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[0].first, "quick");
  EXPECT_TRUE(results_[0].second.success);
  EXPECT_EQ(results_[1].second.outcome, RunOutcome::CutShort);
  EXPECT_EQ(results_[1].second.errorMessage, "cut short at a stop");
  // The sleeper began before the stop, so it must have lasted at least the whole grace; a shorter
  // time would mean that it was cut off at once.
  EXPECT_GE(results_[1].second.duration, 0.2);
}

TEST_F(RunFilesTest, AChangedScriptIsCompiledAgain) {
  testutil::CaptureStream out(std::cout);
  const auto path = dir_.writeFile("job.lua", "print('one')");
  EXPECT_TRUE(runner_.runFile(path, "job").success);
  EXPECT_TRUE(runner_.runFile(path, "job").success);
  // Same size, new text: the change time gives it away.
  dir_.writeFile("job.lua", "print('two')");
  EXPECT_TRUE(runner_.runFile(path, "job").success);
  std::filesystem::remove(path);
  EXPECT_EQ(
      runner_.runFile(path, "job").errorMessage,
      "Cannot open script: " + path.string() + ": No such file or directory");
  EXPECT_EQ(consoleMessages(out.text()),
            (std::vector<std::string>{"INFO  [job] one", "INFO  [job] one",
                                      "INFO  [job] two"}));
}

// A script that kept a run's coroutine cannot resume or close it from
// another run while it waits; its own coroutines work as in Lua.
TEST_F(RunFilesTest, ARunsCoroutineIsNotAnotherScriptsToResume) {
  testutil::CaptureStream out(std::cout);
  // The first run stores its own coroutine in a global, which is how the second gets hold of it
  // while the first is asleep.
  start("waiter", "kept = coroutine.running() cron.sleep(0.05) print('woke')");
  // resume reports failure through its results, but close raises an error, hence the pcall around
  // it. The script's own coroutine is the control: it yields 1 + 1 = 2 and can then be closed.
  start("meddler",
        "print(coroutine.resume(kept))\n"
        "print(pcall(coroutine.close, kept))\n"
        "local co = coroutine.create(function(a) coroutine.yield(a + 1) end)\n"
        "print(coroutine.resume(co, 1)) print(coroutine.close(co))");
  waitAll();
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& [name, result] : results_) {
    EXPECT_TRUE(result.success) << name << ": " << result.errorMessage;
  }
  // The last line shows that the attempts did no harm to the waiting run, which wakes and finishes
  // as usual.
  EXPECT_EQ(consoleMessages(out.text()),
            (std::vector<std::string>{
                "INFO  [meddler] false\tcannot resume non-suspended coroutine",
                "INFO  [meddler] false\tcannot close a running coroutine",
                "INFO  [meddler] true\t2", "INFO  [meddler] true",
                "INFO  [waiter] woke"}));
}

// The pipe's read formats against Lua's own file reading of the same bytes:
// random texts of numerals, words and line breaks, random format lists,
// read from a file and from `cat` of that file, in the run itself (where
// reads give way) and in a coroutine of its own (where they block).
TEST_F(LuaRunnerTest, PipeReadsMatchLuasFileReads) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "data.txt").string();
  // The fixed seed makes a failure repeatable with the same Lua build. results() returns the count
  // beside the values because trailing nils would be lost from a table's length. same() treats two
  // NaNs as equal and compares math.type, so that 3 and 3.0 count as different. Each text gets
  // four reads in a row, so a read that returns the right value but stops at the wrong byte is
  // caught by the next one.
  const Outcome r = run("local path = '" + path + "'\n" +
                        R"(math.randomseed(20301)
local pieces = {'12', '-3.5', '0x1F', '1e3', '.5', 'abc', ' ', '\n', '\n\n',
                '+', 'e', '0x', '7 ', 'nan', '\t', '9999999999999999999'}
local formats = {'n', 'l', 'L', 'a', 0, 1, 3, 10}
local function results(...) return select('#', ...), {...} end
local function same(a, b)
  if a[1] ~= b[1] then return false end
  for i = 1, a[1] do
    local x, y = a[2][i], b[2][i]
    if x ~= y and not (x ~= x and y ~= y) then return false end
    if math.type(x) ~= math.type(y) then return false end
  end
  return true
end
local function check(label)
  for case = 1, 150 do
    local text = {}
    for i = 1, math.random(0, 12) do text[i] = pieces[math.random(#pieces)] end
    text = table.concat(text)
    local out = assert(io.open(path, 'wb')) out:write(text) out:close()
    local file = assert(io.open(path, 'rb'))
    local pipe = assert(io.popen("cat '" .. path .. "'"))
    for step = 1, 4 do
      local list = {}
      for i = 1, math.random(1, 3) do list[i] = formats[math.random(#formats)] end
      local want = table.pack(results(file:read(table.unpack(list))))
      local got = table.pack(results(pipe:read(table.unpack(list))))
      if not same({want[1], want[2]}, {got[1], got[2]}) then
        local function show(values, n)
          local shown = {}
          for i = 1, n do shown[i] = string.format('%q', values[i]) end
          return table.concat(shown, '|')
        end
        error(string.format('%s: text %q, step %d, formats %s: file %s, pipe %s',
              label, text, step, table.concat(list, ','), show(want[2], want[1]),
              show(got[2], got[1])))
      end
    end
    file:close() pipe:close()
  end
end
check('given way')
coroutine.wrap(check)('blocking')
print('all match'))");
  // A mismatch raises an error that holds the text, the step, the formats and both results, so
  // printing the message is enough to reproduce it.
  EXPECT_TRUE(r.result.success) << r.result.errorMessage;
  EXPECT_EQ(r.out, std::vector<std::string>{"INFO  [backup] all match"});
}

// coroutine.wrap is the runner's own (a stop must reach what it runs); it
// behaves as Lua's.
TEST_F(LuaRunnerTest, CoroutineWrapBehavesAsLuas) {
  // gen(1) yields 1 + 1 = 2, and gen(5) resumes with b = 5 and returns 10, after which the
  // coroutine is dead. In the second case the to-be-closed variable is closed before the error
  // reaches pcall. In the third the argument is checked when wrap is called, not when its result
  // is first used.
  const LogCase cases[] = {
      {"local gen = coroutine.wrap(function(a)\n"
       "  local b = coroutine.yield(a + 1) return b * 2 end)\n"
       "print(gen(1), gen(5)) print(pcall(gen))",
       {"INFO  [backup] 2\t10",
        "INFO  [backup] false\tcannot resume dead coroutine"},
       {}},
      {"print(pcall(coroutine.wrap(function()\n"
       "  local x <close> = setmetatable({}, {__close = function()\n"
       "    print('closed') end})\n"
       "  error('oops') end)))",
       {"INFO  [backup] closed", "INFO  [backup] false\tjobs/a.lua:4: oops"},
       {}},
      {"print(pcall(coroutine.wrap, 1))",
       {"INFO  [backup] false\tbad argument #1 to 'coroutine.wrap' (function "
        "expected, got number)"},
       {}},
  };
  expectLogs(cases);
}

// At the top of a run a script is in Lua's main thread, whatever the
// runner does underneath, with a time limit or without: each script
// asserts what lua5.4 shows.
TEST_F(LuaRunnerTest, ARunSeesWhatLuaShows) {
  const char* scripts[] = {
      // A yield at the top is an ordinary error, and nothing yields.
      "assert(select(2, pcall(coroutine.yield)) ==\n"
      "       'attempt to yield from outside a coroutine')\n"
      "assert(not coroutine.isyieldable())\n"
      "local main, ismain = coroutine.running()\n"
      "assert(ismain and not coroutine.isyieldable(main))\n"
      "assert(coroutine.wrap(function() return coroutine.isyieldable() end)())",
      // The hook is the script's alone, and adds no frame of its own.
      "assert(debug.gethook() == nil)\n"
      "local events = {}\n"
      "local function hook(e)\n"
      "  events[#events + 1] = e .. ' ' .. tostring(debug.getinfo(2).name)\n"
      "end\n"
      "debug.sethook(hook, 'cr')\n"
      "local function g() end\n"
      "g()\n"
      "local h, m, c = debug.gethook()\n"
      "debug.sethook(h, m, c)\n"
      "debug.sethook()\n"
      "assert(h == hook and m == 'cr' and c == 0)\n"
      "assert(table.concat(events, ',') == 'return sethook,call g,return g,'\n"
      "  .. 'call gethook,return gethook,call sethook,return sethook,'\n"
      "  .. 'call sethook', table.concat(events, ','))",
      // Closing the run's own thread says what its status is.
      "local main = coroutine.running()\n"
      "local ok, e = pcall(coroutine.close, main)\n"
      "assert(e == 'cannot close a running coroutine', e)\n"
      "ok, e = coroutine.wrap(function() return pcall(coroutine.close, main) "
      "end)()\n"
      "assert(e == 'cannot close a normal coroutine', e)\n"
      "assert(select(2, coroutine.resume(main)) ==\n"
      "       'cannot resume non-suspended coroutine')",
  };
  for (const char* script : scripts) {
    for (const bool limited : {false, true}) {
      SCOPED_TRACE(testing::Message() << script << "\nlimited=" << limited);
      LuaRunner::RunLimits limits;
      if (limited) limits.timeoutSeconds = 60;
      const ScriptResult r =
          runner_.runString(script, "@jobs/a.lua", "backup", limits);
      EXPECT_TRUE(r.success) << r.errorMessage;
    }
  }
}

// The functions the runner provides in Lua's place name themselves and the
// script's line in their errors, as Lua's own do.
TEST_F(LuaRunnerTest, ReplacedFunctionsReportErrorsAsLuaDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"os.setlocale('C', 'bogus')",
       "jobs/a.lua:1: bad argument #2 to 'setlocale' (invalid option 'bogus')"},
      {"os.date('%Ez')",
       "jobs/a.lua:1: bad argument #1 to 'date' (invalid conversion specifier "
       "'%Ez')"},
      {"os.date('%c', 'x')",
       "jobs/a.lua:1: bad argument #2 to 'date' (number expected, got string)"},
      {"os.date('%c', 2^60)",
       "jobs/a.lua:1: date result cannot be represented in this installation"},
      {"os.time('x')",
       "jobs/a.lua:1: bad argument #1 to 'time' (table expected, got string)"},
      {"os.time({})", "jobs/a.lua:1: field 'year' missing in date table"},
      {"coroutine.resume(1)",
       "jobs/a.lua:1: bad argument #1 to 'resume' (thread expected, got "
       "number)"},
      {"coroutine.close(1)",
       "jobs/a.lua:1: bad argument #1 to 'close' (thread expected, got "
       "number)"},
      {"debug.sethook(print, {})",
       "jobs/a.lua:1: bad argument #2 to 'sethook' (string expected, got "
       "table)"},
  };
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(code);
    const Outcome r = run(code);
    EXPECT_FALSE(r.result.success);
    EXPECT_EQ(r.result.errorMessage.substr(0, r.result.errorMessage.find('\n')),
              message);
  }
}

// A C function runs to its end past the deadline, but the run fails, with
// more Lua after it and without.
TEST_F(LuaRunnerTest, ACFunctionPastTheDeadlineFailsTheRun) {
  const char* scripts[] = {
      "string.find(string.rep('a', 200), '.-.-.-b')",
      "string.find(string.rep('a', 200), '.-.-.-b')\n"
      "for i = 1, 100000 do end",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const ScriptResult r = runner_.runString(script, "@jobs/a.lua", "backup",
                                             {.timeoutSeconds = 0.05});
    EXPECT_EQ(r.outcome, RunOutcome::TimedOut);
    EXPECT_EQ(r.errorMessage, "time limit of 0.05 s exceeded");
  }
}

// require looks beside the running script first; each folder's module is
// its own, and nothing accumulates in package.path.
TEST_F(LuaRunnerTest, RequireFindsTheScriptsOwnModules) {
  testutil::TempDir dir;
  for (const char* folder : {"a", "b"}) {
    dir.writeFile(std::string(folder) + "/util.lua",
                  std::string("return {name = '") + folder + "'}");
    dir.writeFile(std::string(folder) + "/lib/init.lua",
                  std::string("return '") + folder + " lib'");
    dir.writeFile(std::string(folder) + "/job.lua",
                  "first = first or package.path\n"
                  "assert(package.path == first)\n"
                  "print(require('util').name, require('lib'),\n"
                  "      require('string') == string)");
  }
  testutil::CaptureStream out(std::cout);
  for (int i = 0; i < 1000; ++i) {
    for (const char* folder : {"a", "b"}) {
      const ScriptResult r =
          runner_.runFile(dir.path() / folder / "job.lua", "backup");
      ASSERT_TRUE(r.success) << r.errorMessage;
    }
  }
  const std::vector<std::string> lines = consoleMessages(out.text());
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines[0], "INFO  [backup] a\ta lib\ttrue");
  EXPECT_EQ(lines[1], "INFO  [backup] b\tb lib\ttrue");
  EXPECT_EQ(lines[1998], lines[0]);
  EXPECT_EQ(lines[1999], lines[1]);

  dir.writeFile("c/job.lua", "require('nowhere')");
  const ScriptResult missing =
      runner_.runFile(dir.path() / "c" / "job.lua", "backup");
  EXPECT_THAT(missing.errorMessage,
              StartsWith((dir.path() / "c" / "job.lua").string() +
                         ":1: module 'nowhere' not found:"));
}

}  // namespace
