// The whole program run as a user runs it, one mode at a time, each in a
// directory of its own.
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"
#include "version.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::consoleMessages;
using testutil::fakeTimeLibrary;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;

// Starts the built program as a child process with one set of arguments at a time and checks its
// exit status, console streams and log file. The fixture gives each test its own folder and
// environment; a test writes its scripts and jobs.json there, calls run, and compares the messages
// with their expected text. Ordinary messages are looked for on standard output, warnings and
// errors on standard error. The last test bypasses run and joins both streams into one pipe,
// because it checks their order. Small helpers strip the banner and bring the text, JSON and
// journal formats to one common shape.
const char* const kHint =
    "INFO  Copy jobs.example.json to jobs.json to get started";

// Everything after the banner, which ends in the first empty line after
// the tagline.
std::string afterBanner(const std::string& out) {
  const std::string last = std::string("v") + kVersion + "\n\n";
  const auto end = out.find(last);
  // Output without a banner is returned whole, so callers need not know whether one was printed.
  return end == std::string::npos ? out : out.substr(end + last.size());
}

class Program : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"}, {"NO_COLOR", std::nullopt}};
    // The caller's values go in after the defaults and replace them, so a test can change TZ or
    // NO_COLOR as well as add variables.
    for (auto& [name, value] : env) options.env[name] = value;
    return testutil::runTickwork(args, options);
  }

  void writeJobs(const std::string& entries) {
    // The string goes in as a single element, so several jobs are passed as one text with commas
    // between them. An empty string gives a file with no jobs.
    dir_.writeFile("jobs.json", testutil::jobsFile({entries}));
  }

  TempDir dir_;
};

TEST_F(Program, NoJobsFileIsAnErrorWithTheHint) {
  const RunResult result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(consoleMessages(result.out),
              testing::ElementsAre("INFO  Configuration: jobs.json",
                                   "INFO  Log file: logs/tickwork.log", kHint));
  // The error is alone on standard error, while the hint and the two path lines went to standard
  // output. ElementsAre also fails on an additional line.
  EXPECT_THAT(consoleMessages(result.err),
              testing::ElementsAre("ERROR Jobs file not found: jobs.json"));
  // The log file holds the same messages, dated.
  const std::string log = dir_.readFile("logs/tickwork.log");
  EXPECT_THAT(log, HasSubstr(" [ERROR] Jobs file not found: jobs.json\n"));
}

TEST_F(Program, InvalidJsonIsAnErrorWithTheHint) {
  dir_.writeFile("broken.json", "{\"jobs\": [}");
  const RunResult result = run({"-c", "broken.json", "--list"});
  EXPECT_EQ(result.status, 1);
  // This must stop the test, because the next line reads the first element.
  ASSERT_EQ(consoleMessages(result.err).size(), 1u);
  // What follows the file name is the JSON parser's own wording, so it is not compared.
  EXPECT_THAT(consoleMessages(result.err)[0],
              testing::StartsWith("ERROR Invalid JSON in broken.json: "));
  EXPECT_THAT(result.out, HasSubstr(kHint));
}

TEST_F(Program, ListShowsEveryJobWithItsState) {
  dir_.writeFile("a.lua", "");
  // One job for each state: enabled, switched off, out of future runs because its year is 2020,
  // and invalid because February has no 30th.
  writeJobs(R"({"name": "every", "cron": "*/15 * * * * *", "script": "a.lua"},
               {"name": "off", "cron": "0 0 3 * * *", "script": "a.lua",
                "enabled": false},
               {"name": "past", "cron": "0 0 0 * * * 2020", "script": "a.lua"},
               {"name": "broken", "cron": "0 0 0 30 2 *", "script": "a.lua"})");
  // Adding --validate to --list changes nothing: the status is 0 despite the invalid job, and the
  // line about a valid configuration stays away.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--list"}, {"--list", "--validate"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(
        consoleMessages(result.err),
        testing::ElementsAre(
            "WARN  Job 'past' has no future run and was disabled",
            "WARN  Skipping invalid job: Job 'broken' has an invalid cron "
            "expression '0 0 0 30 2 *': Date specified by the expression is "
            "invalid"));
    EXPECT_THAT(result.out, Not(HasSubstr("Configuration is valid")));
    const std::string table = afterBanner(result.out);
    // Columns are as wide as their longest cell. The 16 characters of "0 0 0 * * * 2020" set the
    // width of the Cron column.
    EXPECT_THAT(table,
                HasSubstr("│ Name  │ Cron             │ Script │ Next run     "
                          "       │ Status   │\n"));
    EXPECT_TRUE(std::regex_search(
        table, std::regex(R"(│ every │ \*/15 \* \* \* \* \*   │ a\.lua  │ )"
                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:(00|15|30|45) │ )"
                          R"(enabled  │\n)")))
        << table;
    EXPECT_THAT(table, HasSubstr("│ off   │ 0 0 3 * * *      │ a.lua  │ -    "
                                 "               │ disabled │\n"));
    // The job is not disabled in the file. It shows as disabled because it has no run left.
    EXPECT_THAT(table, HasSubstr("│ past  │ 0 0 0 * * * 2020 │ a.lua  │ -    "
                                 "               │ disabled │\n"));
  }
}

TEST_F(Program, ValidateLogsTheCountAndPrintsTheTable) {
  dir_.writeFile("x.lua", "");
  writeJobs(R"({"name": "one", "cron": "0 0 12 * * *", "script": "x.lua"},
               {"name": "", "cron": "0 0 12 * * *", "script": "x.lua"})");
  const RunResult result = run({"--validate"});
  // On its own, --validate turns an invalid entry into status 1, unlike the --list case. The table
  // with the valid job is still printed.
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(consoleMessages(result.err),
              testing::ElementsAre(
                  "WARN  Skipping invalid job: Job 'name' must not be empty",
                  "ERROR Configuration has 1 invalid entry"));
  EXPECT_THAT(result.out, Not(HasSubstr("Configuration is valid")));
  EXPECT_THAT(result.out, HasSubstr("│ one  │ 0 0 12 * * * │ x.lua  │ "));

  // Replaces the file in the same folder. No jobs at all still counts as a valid configuration.
  writeJobs("");
  const RunResult empty = run({"--validate"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_THAT(consoleMessages(empty.out),
              testing::Contains("INFO  Configuration is valid: 0 job(s)"));
  // With no rows the headings alone set the column widths, and the rule follows directly below
  // them.
  EXPECT_THAT(empty.out, HasSubstr("│ Name │ Cron │ Script │ Next run │ Status "
                                   "│\n├"));
}

// Lua's warn() in a job, as lua5.4 gives it: off until "@on", then each
// warning (its parts joined) on a line of standard error.
TEST_F(Program, ScriptWarningsAreLuasOwn) {
  // Warnings start switched off. The two control words toggle them, so "hidden" and "hidden too"
  // are dropped while the other two are printed.
  const std::string code =
      "warn('hidden') warn('@on') warn('shown ', 'in ', 'parts') "
      "warn('@off') warn('hidden too') warn('@on') warn('again')";
  dir_.writeFile("w.lua", code);
  writeJobs(R"({"name": "w", "cron": "0 0 3 * * *", "script": "w.lua"})");
  const RunResult result = run({"--run", "w"});
  EXPECT_EQ(result.status, 0);
  // The same code runs in the real interpreter, so the expected text is Lua's own and not a copy
  // kept by hand.
  const RunResult plain = testutil::runProgram("lua5.4", {"-e", code});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "Lua warning: shown in parts\nLua warning: again\n");
  // Compared as one block, so both warnings must be there in order with nothing between them.
  EXPECT_THAT(result.err, HasSubstr(plain.err));
  EXPECT_THAT(result.err, Not(HasSubstr("hidden")));
}

TEST_F(Program, RunExecutesOneJobWhateverItsState) {
  dir_.writeFile("hello.lua", "print('hello from', cron.name)");
  dir_.writeFile("fail.lua", "local x = nil\nerror('bad ' .. 'thing')");
  // The first job is disabled and not due until 2099, two reasons for the schedule to leave it
  // alone, and --run starts it all the same.
  writeJobs(R"({"name": "hello", "cron": "0 0 0 1 1 * 2099",
                "script": "hello.lua", "enabled": false},
               {"name": "fail", "cron": "* * * * * *", "script": "fail.lua"})");

  // When --run and --once are both given, --run decides. The other job is due each second, and the
  // check below shows that it is not started.
  const RunResult ok = run({"--run", "hello", "--once"});
  EXPECT_EQ(ok.status, 0);
  const auto lines = consoleMessages(ok.out);
  // print puts a tab between its arguments, and the tab is kept in the message.
  EXPECT_THAT(lines, testing::Contains("INFO  [hello] hello from\thello"));
  EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex(
                         "INFO  Job 'hello' finished in .*")));
  // The starting line is a debug message, so it does not appear at the default level.
  EXPECT_THAT(ok.out, Not(HasSubstr("Starting job")));
  EXPECT_THAT(ok.out, Not(HasSubstr("'fail'")));

  const RunResult failed = run({"-r", "fail"});
  EXPECT_EQ(failed.status, 1);
  ASSERT_FALSE(consoleMessages(failed.err).empty());
  EXPECT_THAT(
      consoleMessages(failed.err)[0],
      testing::StartsWith("ERROR Job 'fail' failed: fail.lua:2: bad thing"));
  EXPECT_THAT(failed.err, HasSubstr("stack traceback:"));

  // Names are compared with case, so "Hello" does not find the job "hello".
  const RunResult unknown = run({"--run", "Hello"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(consoleMessages(unknown.err),
              testing::ElementsAre("ERROR Unknown job 'Hello'"));
  // The hint belongs to a jobs file that is missing or unreadable, not to a wrong name.
  EXPECT_THAT(unknown.out, Not(HasSubstr("Copy jobs.example.json")));
}

// The process ends without tearing everything down, but as lua5.4 does:
// the state is closed, so what a script left to its finalisers is done,
// and their lines reach the console and the log file before the exit.
TEST_F(Program, RunEndsAfterTheScriptsFinalisers) {
  // The global keeps the first object alive until the state is closed, so its line proves the
  // closing. The second object's finaliser raises an error, which Lua 5.4 turns into a warning, so
  // the status stays 0.
  dir_.writeFile("gc.lua",
                 "keep = setmetatable({}, {__gc = function() "
                 "print('kept one') end})\n"
                 "setmetatable({}, {__gc = function() error('late') end})");
  // The finaliser is set before the error, to show that a failed run closes its state too.
  dir_.writeFile("fail.lua",
                 "keep = setmetatable({}, {__gc = function() "
                 "print('after failure') end})\nerror('bad')");
  writeJobs(R"({"name": "gc", "cron": "0 0 3 * * *", "script": "gc.lua"},
               {"name": "fail", "cron": "0 0 3 * * *", "script": "fail.lua"})");
  for (const auto& [job, status, line] :
       {std::tuple{"gc", 0, "INFO  [gc] kept one"},
        std::tuple{"fail", 1, "INFO  [fail] after failure"}}) {
    SCOPED_TRACE(job);
    const RunResult result =
        run({"--run", job, "--no-ledger", "--log-file", "run.log"});
    EXPECT_EQ(result.status, status);
    EXPECT_THAT(consoleMessages(result.out), testing::Contains(line));
    // The first six characters are the console's padded level, "INFO  ". The log file writes the
    // level differently, so the search is for "[gc] kept one".
    EXPECT_THAT(dir_.readFile("run.log"),
                HasSubstr(std::string(line).substr(6)));
  }
}
TEST_F(Program, OnceWithNothingDue) {
  // The script x.lua is not created, and the start still succeeds, because a job that is not due
  // does not run its script.
  writeJobs(R"({"name": "yearly", "cron": "0 0 0 1 1 *", "script": "x.lua"})");
  const RunResult result = run({"--once"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(consoleMessages(result.out),
              testing::Contains("INFO  No jobs are due right now"));
}

// libfaketime starts the process at a chosen instant and lets its clock run
// ten thousand times faster, so jobs loaded at one second are due a moment
// later without the test waiting for anything.
TEST_F(Program, OnceRunsTheDueJobsAndCountsFailures) {
  const auto library = fakeTimeLibrary();
  if (!library) GTEST_SKIP() << "libfaketime is not installed";
  dir_.writeFile("ok.lua", "cron.log(os.date('!%Y', cron.timestamp))");
  dir_.writeFile("fail.lua", "error('nope')");
  // Two jobs are due each second, and the third is far from due, so the summary must count two and
  // leave the third out.
  writeJobs(R"({"name": "ok", "cron": "* * * * * *", "script": "ok.lua"},
               {"name": "fail", "cron": "* * * * * *", "script": "fail.lua"},
               {"name": "later", "cron": "0 0 0 1 1 * 2099", "script": "ok.lua"})");
  // The debug level is needed for the "Starting job" line checked below. At ten thousand times
  // normal speed, one real millisecond is ten seconds for the program.
  const RunResult result =
      run({"--once", "--log-level", "debug"},
          {{"LD_PRELOAD", *library},
           {"FAKETIME", "@2030-06-01 12:00:00 x10000"},
           {"FAKETIME_DONT_RESET", "1"},
           // A sanitizer build would otherwise refuse the preloaded library.
           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  // One failure among the due jobs is enough for status 1, although the other one succeeded.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const auto out = consoleMessages(result.out);
  EXPECT_THAT(out, testing::Contains("DEBUG Starting job 'ok'"));
  // The script formats the timestamp it was given, so the year 2030 shows that the job was handed
  // the shifted time.
  EXPECT_THAT(out, testing::Contains("INFO  [ok] 2030"));
  EXPECT_THAT(
      out, testing::Contains("INFO  Executed 2 job(s): 1 succeeded, 1 failed"));
  EXPECT_THAT(result.out, Not(HasSubstr("'later'")));
}

TEST_F(Program, LogFileThatCannotOpenLeavesOutItsLine) {
  writeJobs("");
  // A plain file has the name of the wanted directory, so creating the directory fails whatever
  // rights the user has.
  dir_.writeFile("blocker", "a file where a directory should be");
  const RunResult result = run({"--list", "-l", "blocker/tickwork.log"});
  // A log file that cannot be opened costs a warning, not the command.
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err,
              HasSubstr("Warning: cannot create log directory blocker: "));
  EXPECT_THAT(result.out, Not(HasSubstr("Log file: ")));
}

// Machines read --log-format json: every console line is one object, and
// the lines from a job's script or about a job name it.
TEST_F(Program, JsonLogLinesParseAndNameTheirJob) {
  dir_.writeFile("a.lua", "print('hello')");
  writeJobs(R"({"name": "a", "cron": "0 0 3 * * *", "script": "a.lua"})");
  const RunResult result = run({"--run", "a", "--log-format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<nlohmann::json> lines;
  // The banner is plain text and would not parse, so it is cut off. Standard error is appended so
  // that its lines are held to the same format.
  std::istringstream in(afterBanner(result.out) + result.err);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    // parse throws on anything that is not JSON, so a stray plain line fails the test, with the
    // text shown by the trace.
    lines.push_back(nlohmann::json::parse(line));
    EXPECT_TRUE(lines.back().contains("time"));
    EXPECT_TRUE(lines.back().contains("level"));
  }
  // Returns a pointer into the vector, which stays valid because nothing is added after the loop
  // above. Null means that no message starts so.
  const auto find = [&](std::string_view start) -> const nlohmann::json* {
    for (const nlohmann::json& line : lines) {
      if (line["message"].get<std::string>().starts_with(start)) return &line;
    }
    return nullptr;
  };
  // These assertions come before each dereference and end the test when the line is missing.
  ASSERT_NE(find("[a] hello"), nullptr);
  EXPECT_EQ((*find("[a] hello"))["job"], "a");
  ASSERT_NE(find("Job 'a' finished in "), nullptr);
  EXPECT_EQ((*find("Job 'a' finished in "))["job"], "a");
  ASSERT_NE(find("Configuration: jobs.json"), nullptr);
  // A line about the program itself must not carry the field at all, not even an empty one.
  EXPECT_FALSE(find("Configuration: jobs.json")->contains("job"));
}

// The trust check reaches the modes that run scripts, and --insecure-files
// lifts it there too.
TEST_F(Program, RunRefusesAScriptOthersCanChange) {
  const std::filesystem::path script = dir_.writeFile("a.lua", "print('ran')");
  // The bit is added to the existing permissions, so the script stays readable and being writable
  // by others is the only difference.
  std::filesystem::permissions(script, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  writeJobs(R"({"name": "a", "cron": "0 0 3 * * *", "script": "a.lua"})");
  const RunResult refused = run({"--run", "a", "--no-ledger"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(consoleMessages(refused.err),
              testing::Contains(
                  "ERROR Job 'a' failed: Script is writable by other users: "
                  "a.lua"));
  // Same script and same permissions, so the flag alone makes the difference.
  const RunResult allowed =
      run({"--run", "a", "--no-ledger", "--insecure-files"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_THAT(consoleMessages(allowed.out), testing::Contains("INFO  [a] ran"));
}

}  // namespace

namespace {

// The shipped hook posts the failure with curl. What the failed job wrote
// reaches curl as data on its standard input, never as part of its command.
TEST_F(Program, TheExampleHookSendsTheFailureAsDataOnly) {
  // Holds a single quote, a double quote, a semicolon and a command substitution. If it became
  // part of a shell command, it would create one of the two files looked for at the end.
  const std::string hostile = "'; touch pwned; echo '$(touch pwned2)\"";
  // Long brackets need no escaping for the quotes. Level 0 keeps Lua from putting the script's
  // position in front, so the text can be compared exactly below.
  dir_.writeFile("fails.lua", "error([[" + hostile + "]], 0)");
  // A shell script called curl writes its arguments, one on each line, and its standard input into
  // the folder named by OUT. Nothing is sent.
  dir_.writeFile("bin/curl",
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > \"$OUT/args\"\n"
                 "cat > \"$OUT/body\"\n");
  // The file is run as a program, so it needs the execute bit.
  std::filesystem::permissions(dir_.path() / "bin/curl",
                               std::filesystem::perms::owner_all);
  const std::string hook =
      (testutil::sourceDir() / "examples/scripts/notify_failure.lua").string();
  writeJobs(R"({"name": "backup", "cron": "0 0 3 * * *", "script": "fails.lua",
                "onFailure": "notify"},
               {"name": "notify", "cron": "0 0 3 * * *", "script": ")" +
            hook + R"(", "enabled": false})");
  // The test's bin folder comes first, so its curl is found before an installed one. The rest of
  // PATH stays for sh and cat.
  const std::string path =
      (dir_.path() / "bin").string() + ":" + std::string(std::getenv("PATH"));
  const RunResult result =
      run({"--run", "backup", "--no-ledger", "--insecure-files"},
          {{"PATH", path},
           {"OUT", dir_.path().string()},
           {"TICKWORK_WEBHOOK_URL", "http://127.0.0.1:9/hook?a=1&b='2'"}});
  // The hook succeeds, but the status is still that of the failed backup.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_THAT(consoleMessages(result.out),
              testing::Contains("INFO  [notify] sent the failure of backup to "
                                "the webhook"));
  const nlohmann::json body = nlohmann::json::parse(dir_.readFile("body"));
  EXPECT_EQ(body["job"], "backup");
  EXPECT_EQ(body["outcome"], "failed");
  // After the way through Lua, JSON and the pipe the text must be the same, character for
  // character.
  EXPECT_EQ(body["error"], hostile);
  EXPECT_EQ(body["attempts"], 1);
  // curl reads its body from standard input for "@-". The address ends up as one argument with its
  // "&" and quotes intact, so no shell has split it.
  EXPECT_THAT(dir_.readFile("args"),
              testing::EndsWith("\n--data-binary\n@-\n"
                                "http://127.0.0.1:9/hook?a=1&b='2'\n"));
  // The program runs in this folder, so a command hidden in the error text would have left its
  // file here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned2"));
}

}  // namespace

namespace {

// One level and message of a run's line, whatever the format.
struct Line {
  std::string level;  // "INFO", "WARN"
  std::string message;
  // Lets EXPECT_EQ compare two whole vectors of lines, order included.
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this function by the argument's type and prints readable lines on a mismatch
// instead of raw bytes.
void PrintTo(const Line& line, std::ostream* out) {
  *out << line.level << " " << line.message;
}

// Everything a run writes, each stream and each way of writing, reaches
// the log file, the JSON lines and the journal's lines, in order.
TEST_F(Program, EveryLineOfARunReachesEachFormatInOrder) {
  // Takes the ways of writing in turn: print, io.write in one piece and in two, standard error, a
  // child process, numbers, a redirected output file and cron.log. The last write has no newline
  // and must still come out as a line.
  dir_.writeFile("job.lua",
                 "print('one')\n"
                 "io.write('two\\n')\n"
                 "io.write('thr') io.write('ee\\n')\n"
                 "io.stderr:write('four\\n')\n"
                 "os.execute('echo five; echo six >&2')\n"
                 "io.stdout:write(7, ' ', 8.5, '\\n')\n"
                 "io.output('file.txt') io.write('to the file\\n') io.close()\n"
                 "io.output(io.stdout)\n"
                 "cron.log('nine')\n"
                 "io.write('last')\n");
  writeJobs(R"({"name": "j", "cron": "0 0 3 * * *", "script": "job.lua"})");
  // Standard output becomes INFO and standard error WARN, for the child process too. The two
  // halves "thr" and "ee" make one line, and the text sent to the file is absent.
  const std::vector<Line> expected = {
      {"INFO", "[j] one"},   {"INFO", "[j] two"},  {"INFO", "[j] three"},
      {"WARN", "[j] four"},  {"INFO", "[j] five"}, {"WARN", "[j] six"},
      {"INFO", "[j] 7 8.5"}, {"INFO", "[j] nine"}, {"INFO", "[j] last"},
  };
  struct Case {
    const char* format;
    // The run's lines as the format has them; fails the test on a line
    // that is not of the format.
    std::function<std::vector<Line>(const std::string& console,
                                    const std::string& file)>
        lines;
  };
  const auto fromJobLines = [](const std::vector<Line>& all) {
    std::vector<Line> run;
    for (const Line& line : all) {
      // Drops the program's own lines, such as the one about the finished job, and keeps those of
      // the script.
      if (line.message.starts_with("[j] ")) run.push_back(line);
    }
    return run;
  };
  const Case cases[] = {
      {"text",
       [&](const std::string&, const std::string& file) {
         std::vector<Line> all;
         for (const std::string& record : testutil::fileMessages(file)) {
           // The level ends at the first space: "INFO [j] one" splits into "INFO" and "[j] one".
           const auto space = record.find(' ');
           all.push_back({record.substr(0, space), record.substr(space + 1)});
         }
         return fromJobLines(all);
       }},
      {"json",
       [&](const std::string& console, const std::string&) {
         std::vector<Line> all;
         std::istringstream in(console);
         for (std::string text; std::getline(in, text);) {
           // Nothing is stripped here, so a banner or an empty line in this format would make
           // parse throw.
           const nlohmann::json line = nlohmann::json::parse(text);
           std::string level = line["level"];
           // JSON has the level in lower case; it is raised to match the expected list.
           for (char& c : level) c = static_cast<char>(std::toupper(c));
           if (line["message"].get<std::string>().starts_with("[j] ")) {
             EXPECT_EQ(line["job"], "j") << text;
           }
           all.push_back({level, line["message"]});
         }
         return fromJobLines(all);
       }},
      {"journal",
       [&](const std::string& console, const std::string&) {
         std::vector<Line> all;
         std::istringstream in(console);
         // A line such as "<6>INFO  [j] one" gives the priority 6, the level and the message. The
         // run of spaces takes up the padding after shorter levels.
         const std::regex shape(R"(<([0-7])>([A-Z]+) +(.*))");
         for (std::string text; std::getline(in, text);) {
           std::smatch match;
           if (!std::regex_match(text, match, shape)) {
             ADD_FAILURE() << "no priority: " << text;
             continue;
           }
           const std::string priority = match[1];
           const std::string level = match[2];
           // The digits are syslog priorities: 3 for an error, 4 for a warning, 6 for information.
           // Levels other than WARN and ERROR are expected as 6.
           EXPECT_EQ(priority, level == "WARN"    ? "4"
                               : level == "ERROR" ? "3"
                                                  : "6")
               << text;
           all.push_back({level, match[3]});
         }
         return fromJobLines(all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The log file would otherwise still hold the lines of the previous format, and the text case
    // must see its own run only.
    std::filesystem::remove(dir_.path() / "logs/tickwork.log");
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
    // Both streams into one pipe, so that their order shows.
    const RunResult result = testutil::runProgram(
        "sh",
        {"-c", "exec \"$0\" --run j --no-ledger --log-format \"$1\" 2>&1",
         testutil::binaryPath(), c.format},
        options);
    // The shell replaces itself with the program through exec, so this is the program's own
    // status.
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string file = dir_.readFile("logs/tickwork.log");
    EXPECT_EQ(c.lines(result.out, file), expected) << result.out;
    // io.output opens the file for writing and empties it first, so the content is one line in
    // each round.
    EXPECT_EQ(dir_.readFile("file.txt"), "to the file\n");
    EXPECT_THAT(file, Not(HasSubstr("to the file")));
  }
}

}  // namespace
