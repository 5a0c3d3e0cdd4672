// The modes that print and exit: --list and --validate as JSON documents,
// the failing --validate, and --next, run as the built binary; and the job
// table they print.
#include "listing.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console.h"
#include "cron_fixtures.h"
#include "cron_next_cases.h"
#include "jobs.h"
#include "test_util.h"
#include "text.h"
#include "time_util.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testutil::consoleMessages;
using testutil::frozenClock;
using testutil::RunResult;
using testutil::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the built binary in a temporary directory of the test's own, so relative names such as
// jobs.json and logs/tickwork.log lead to files of this one test.
class Listing : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const Env& env = {},
                const char* zone = "UTC") const {
    testutil::RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", zone}, {"NO_COLOR", std::nullopt}};
    for (const auto& [name, value] : env) options.env[name] = value;
    return testutil::runTickwork(args, options);
  }

  // `entries` is spliced in as it stands: JSON objects parted by commas. Nothing is escaped or
  // checked, which is what lets a test write a bad entry. A second call replaces the file of the
  // first.
  void writeJobs(const std::string& entries) const {
    dir_.writeFile("jobs.json", "{\"jobs\": [" + entries + "]}");
  }

  TempDir dir_;
};

TEST_F(Listing, ListJsonIsOneDocumentAlone) {
  if (!testutil::fakeTimeLibrary()) GTEST_SKIP() << "libfaketime is missing";
  dir_.writeFile("a.lua", "");
  writeJobs(R"({"name": "morning", "cron": "0 15 9 * * *", "script": "a.lua"},
               {"name": "off", "cron": "0 0 3 * * *", "script": "a.lua",
                "enabled": false},
               {"name": "past", "cron": "0 0 0 * * * 2020", "script": "a.lua"},
               {"name": "broken", "cron": "0 0 0 30 2 *", "script": "a.lua"})");
  // 09:15 in Berlin, so the morning job's next run is tomorrow's.
  const Env clock =
      frozenClock(crontest::instantOf("2026-12-22 08:15:00 +0000"));
  const RunResult result = run({"--list", "--json"}, clock, "Europe/Berlin");
  EXPECT_EQ(result.status, 0) << result.err;

  const json document = json::parse(result.out);  // throws on anything else
  const json job = {
      {"timeout", nullptr}, {"timezone", nullptr},  {"catchUp", false},
      {"retry", nullptr},   {"onFailure", nullptr}, {"env", nullptr},
      {"cwd", nullptr},     {"lastRun", nullptr},   {"script", "a.lua"}};
  json morning = job, off = job, past = job;
  morning.update({{"name", "morning"},
                  {"cron", "0 15 9 * * *"},
                  {"enabled", true},
                  {"nextRun", "2026-12-23T09:15:00+01:00"}});
  off.update({{"name", "off"},
              {"cron", "0 0 3 * * *"},
              {"enabled", false},
              {"nextRun", nullptr}});
  past.update({{"name", "past"},
               {"cron", "0 0 0 * * * 2020"},
               {"enabled", false},
               {"nextRun", nullptr}});
  EXPECT_EQ(
      document,
      (json{
          {"version", 1},
          {"ledger",
           {{"target", "tickwork.db"}, {"shared", false}, {"error", nullptr}}},
          {"jobs", {morning, off, past}}}));
  EXPECT_TRUE(result.out.starts_with("{\n  \"version\": 1,\n"))
      << "no banner, and the version first";
  // The console's lines, information included, are on standard error.
  EXPECT_THAT(consoleMessages(result.err),
              ElementsAre("INFO  Configuration: jobs.json",
                          "INFO  Log file: logs/tickwork.log",
                          "WARN  Job 'past' has no future run and was disabled",
                          testing::StartsWith("WARN  Skipping invalid job: ")));
}

TEST_F(Listing, ValidateJsonCarriesTheVerdict) {
  dir_.writeFile("a.lua", "");
  writeJobs(R"({"name": "a", "cron": "0 0 3 * * *", "script": "a.lua"},
               {"name": "a", "cron": "0 0 4 * * *", "script": "a.lua"})");
  const RunResult result = run({"--validate", "--json"});
  EXPECT_EQ(result.status, 1);
  const json document = json::parse(result.out);
  EXPECT_EQ(document["valid"], false);
  EXPECT_EQ(document["invalidEntries"], 1);
  EXPECT_EQ(document["problems"],
            json::parse(R"([{"entry": 1, "job": "a", "member": "name",
                             "message": "Skipping duplicate job 'a'"}])"));
  ASSERT_EQ(document["jobs"].size(), 1u);
  EXPECT_EQ(document["jobs"][0]["cron"], "0 0 3 * * *");
  EXPECT_THAT(consoleMessages(result.err),
              testing::Contains("ERROR Configuration has 1 invalid entry"));

  writeJobs(R"({"name": "a", "cron": "0 0 3 * * *", "script": "a.lua"})");
  const RunResult valid = run({"--validate", "--json"});
  EXPECT_EQ(valid.status, 0);
  EXPECT_EQ(json::parse(valid.out)["valid"], true);
  EXPECT_THAT(consoleMessages(valid.err),
              testing::Contains("INFO  Configuration is valid: 1 job(s)"));
}

// The array is closed by a brace, so parsing fails before there is a job to list. Standard output
// must then hold nothing at all, not an empty document that a reader could take for an answer.
TEST_F(Listing, JsonOfAFileThatDoesNotLoadLeavesStandardOutputEmpty) {
  dir_.writeFile("jobs.json", "{\"jobs\": [}");
  const RunResult result = run({"--list", "--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("ERROR Invalid JSON in jobs.json: "));
  EXPECT_THAT(result.err, HasSubstr("Copy jobs.example.json to jobs.json"));
}

// A closed standard output stays closed in effect: the log file, opened
// later, must not take its number and receive the document.
TEST_F(Listing, JsonToAClosedStandardOutputFailsAndSparesTheLog) {
  writeJobs(R"({"name": "a", "cron": "0 0 3 * * *", "script": "a.lua"})");
  testutil::RunOptions options;
  options.cwd = dir_.path();
  // The shell's first operand after the command text becomes $0, so the binary's path needs no
  // quoting of its own. `>&-` closes descriptor 1, and exec puts the program in the shell's place,
  // which makes the status its own.
  const RunResult result = testutil::runProgram(
      "sh", {"-c", "exec \"$0\" --list --json >&-", testutil::binaryPath()},
      options);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("ERROR Cannot write to standard output: "
                                    "Bad file descriptor"));
  const std::string log = dir_.readFile("logs/tickwork.log");
  EXPECT_THAT(log, HasSubstr("Cannot write to standard output"));
  // An open takes the lowest free number, which is 1 unless something else occupies it. The member
  // name 'nextRun' in the log would show that the document went there.
  EXPECT_THAT(log, Not(HasSubstr("nextRun")));
}

struct ValidateCase {
  const char* name;
  const char* entries;
  int status;
  std::vector<std::string> messages;  // after the configuration lines
  // Rows of enabled jobs stop before the next run, which depends on the real clock.
  const char* tableRow;               // a row the table must show
};

TEST_F(Listing, ValidateFailsOnEveryInvalidEntry) {
  dir_.writeFile("ok.lua", "local n = 1\nreturn n");
  // Running it would leave a file behind: validation only compiles.
  dir_.writeFile("effect.lua", "io.open('ran', 'w'):close()");
  dir_.writeFile("syntax.lua", "local x = = 1");
  dir_.writeFile("bytecode.lua", "\x1bLua");
  std::filesystem::create_directory(dir_.path() / "folder.lua");
  const std::filesystem::path shared = dir_.writeFile("shared.lua", "");
  std::filesystem::permissions(shared, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  const ValidateCase cases[] = {
      {.name = "all good",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua"},
                     {"name": "b", "cron": "0 0 4 * * *",
                      "script": "effect.lua"},
                     {"name": "c", "cron": "0 0 4 * * *",
                      "script": "missing.lua", "enabled": false})",
       .status = 0,
       .messages = {"INFO  Configuration is valid: 3 job(s)"},
       .tableRow = "│ c    │ 0 0 4 * * * │ missing.lua │ -"},
      {.name = "a skipped entry",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua"},
                     {"name": "b", "cron": "0 0 3 30 2 *", "script": "ok.lua"})",
       .status = 1,
       .messages = {"WARN  Skipping invalid job: Job 'b' has an invalid cron "
                    "expression '0 0 3 30 2 *': Date specified by the "
                    "expression is invalid",
                    "ERROR Configuration has 1 invalid entry"},
       .tableRow = "│ a    │ 0 0 3 * * * │ ok.lua │ "},
      {.name = "an onFailure job that is not in the file",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "onFailure": "notify"},
                     {"name": "b", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "onFailure": "a"})",
       .status = 1,
       .messages = {"WARN  Job 'a' names an unknown onFailure job 'notify'",
                    "ERROR Configuration has 1 invalid entry"},
       .tableRow = "│ b    │ 0 0 3 * * * │ ok.lua │ "},
      {.name = "scripts that cannot run",
       .entries = R"({"name": "gone", "cron": "0 0 3 * * *",
                      "script": "missing.lua"},
                     {"name": "syntax", "cron": "0 0 3 * * *",
                      "script": "syntax.lua"},
                     {"name": "binary", "cron": "0 0 3 * * *",
                      "script": "bytecode.lua"},
                     {"name": "folder", "cron": "0 0 3 * * *",
                      "script": "folder.lua"},
                     {"name": "shared", "cron": "0 0 3 * * *",
                      "script": "shared.lua"},
                     {"name": "fine", "cron": "0 0 3 * * *",
                      "script": "ok.lua"})",
       .status = 1,
       .messages =
           {"WARN  Job 'gone': script 'missing.lua' cannot be opened: No such "
            "file or directory",
            "WARN  Job 'syntax': script does not compile: syntax.lua:1: "
            "unexpected symbol near '='",
            "WARN  Job 'binary': script does not compile: attempt to load a "
            "binary chunk (mode is 't')",
            "WARN  Job 'folder': script 'folder.lua' is not a regular file",
            "WARN  Job 'shared': Script is writable by other users: "
            "shared.lua",
            "ERROR Configuration has 5 invalid entries"},
       .tableRow = "│ syntax │ 0 0 3 * * * │ syntax.lua   │ "},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeJobs(c.entries);
    const RunResult result = run({"--validate"});
    EXPECT_EQ(result.status, c.status);
    // Information goes to standard output, the rest to standard error, each
    // in the order logged.
    std::vector<std::string> info = {"INFO  Configuration: jobs.json",
                                     "INFO  Log file: logs/tickwork.log"};
    std::vector<std::string> problems;
    for (const std::string& message : c.messages) {
      (message.starts_with("INFO") ? info : problems).push_back(message);
    }
    EXPECT_THAT(consoleMessages(result.out), testing::ElementsAreArray(info));
    EXPECT_THAT(consoleMessages(result.err),
                testing::ElementsAreArray(problems));
    EXPECT_THAT(result.out, HasSubstr(c.tableRow));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran"));
  }
}

struct ProblemCase {
  const char* name;
  const char* entries;
  int status;
  const char* problems;  // the document's "problems", as JSON
};

// Every warning about the file fails --validate, and the document says
// where each one is: the entry, its job and the member, when known.
TEST_F(Listing, ValidateJsonNamesEveryProblem) {
  dir_.writeFile("ok.lua", "");
  const ProblemCase cases[] = {
      {.name = "valid",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "timeout": 5, "timezone": "UTC", "catchUp": true})",
       .status = 0,
       .problems = "[]"},
      {.name = "typo member",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "enable": false})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "enable",
                        "message": "Job 'a': unknown member 'enable'"}])"},
      {.name = "wrong type",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "enabled": "yes"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "enabled",
                        "message": "Skipping invalid job: Job 'a' must have
 true or false as 'enabled', not a string"}])"},
      {.name = "bad cron",
       .entries = R"({"name": "a", "cron": "0 0 3 * *", "script": "ok.lua"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "cron",
                        "message": "Skipping invalid job: Job 'a' has an
 invalid cron expression '0 0 3 * *': cron expression must have six or seven
 fields"}])"},
      {.name = "missing script",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *",
                      "script": "gone.lua"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "script",
                        "message": "Job 'a': script 'gone.lua' cannot be
 opened: No such file or directory"}])"},
      {.name = "no script member",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "script",
                        "message": "Skipping invalid job: Job 'a' is missing
 a 'script' string"}])"},
      {.name = "unknown onFailure",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "onFailure": "pager"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "onFailure",
                        "message": "Job 'a' names an unknown onFailure job
 'pager'"}])"},
      {.name = "env and cwd",
       .entries = R"({"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "cwd": ".", "env": {"A": "1"}},
                     {"name": "b", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "cwd": "nowhere"},
                     {"name": "c", "cron": "0 0 3 * * *", "script": "ok.lua",
                      "env": {"A": 1}})",
       .status = 1,
       .problems = R"([{"entry": 1, "job": "b", "member": "cwd",
                        "message": "Job 'b': cwd 'nowhere' is not a
 folder"},
                       {"entry": 2, "job": "c", "member": "env",
                        "message": "Skipping invalid job: Job 'c' must have
 a string as the value of 'A' in 'env', not a number"}])"},
      {.name = "no future run",
       .entries = R"({"name": "a", "cron": "0 0 0 1 1 * 2020",
                      "script": "ok.lua"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": "a", "member": "cron",
                        "message": "Job 'a' has no future run and was
 disabled"}])"},
      {.name = "no name, not an object",
       .entries = R"({"cron": "0 0 3 * * *", "script": "ok.lua"}, 7)",
       .status = 1,
       .problems = R"([{"entry": 0, "job": null, "member": "name",
                        "message": "Skipping invalid job: Job is missing a
 'name' string"},
                       {"entry": 1, "job": null, "member": null,
                        "message": "Skipping invalid job: Job entry must be
 a JSON object"}])"},
      {.name = "entries counted past skipped ones, in file order",
       .entries = R"(7,
                     {"name": "a", "cron": "0 0 3 * * *", "script": "ok.lua"},
                     {"name": "a", "cron": "0 0 4 * * *", "script": "ok.lua"},
                     {"name": "b", "cron": "0 0 3 * * *", "script": "gone.lua",
                      "x": 1},
                     {"name": "c", "cron": "0 0 3 * * *", "script": "ok.lua"})",
       .status = 1,
       .problems = R"([{"entry": 0, "job": null, "member": null,
                        "message": "Skipping invalid job: Job entry must be
 a JSON object"},
                       {"entry": 2, "job": "a", "member": "name",
                        "message": "Skipping duplicate job 'a'"},
                       {"entry": 3, "job": "b", "member": "x",
                        "message": "Job 'b': unknown member 'x'"},
                       {"entry": 3, "job": "b", "member": "script",
                        "message": "Job 'b': script 'gone.lua' cannot be
 opened: No such file or directory"}])"},
  };
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeJobs(c.entries);
    const RunResult result = run({"--validate", "--json"});
    EXPECT_EQ(result.status, c.status) << result.err;
    const json document = json::parse(result.out);
    // The messages are written across lines above; a line feed and the
    // blank after it stand for one blank.
    std::string problems = c.problems;
    for (std::size_t at; (at = problems.find("\n ")) != std::string::npos;) {
      problems.erase(at, 1);
    }
    EXPECT_EQ(document["problems"], json::parse(problems));
    EXPECT_EQ(document["valid"], c.status == 0);
  }
}

// More distinct scripts and next runs than the table keeps texts of, each
// shared by two jobs: every row is the one made from its job alone.
TEST(PrintJobTable, RowsAreThoseOfTheirJobs) {
  testutil::ScopedTimeZone zone("UTC0");
  constexpr std::size_t kDistinct = 6000;
  const std::time_t start = 1'900'000'000;
  std::vector<Job> jobs(2 * kDistinct);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    job.name = testutil::numbered("job-", i);
    job.cronText = "* * * * * *";
    if (i < kDistinct) {
      job.script = testutil::numbered("s", i, ".lua");
      job.nextRun = start + static_cast<std::time_t>(i) * 61;
    } else {
      job.script = jobs[i - kDistinct].script;  // the same path object
      job.nextRun = jobs[i - kDistinct].nextRun;
    }
    // 6000 leaves 1 when divided by 7, so the two jobs of a pair can differ: job 0 is disabled and
    // shows a dash, while job 6000 is enabled and shows the same nextRun as a time. A row made
    // from its partner's values would stand out.
    job.enabled = i % 7 != 0;
  }
  // Built before the jobs are moved into the store below, after which the vector can no longer
  // serve as a source.
  std::vector<std::vector<std::string>> rows;
  for (const Job& job : jobs) {
    const bool scheduled = job.enabled && job.nextRun > 0;
    rows.push_back({job.name, job.cronText, pathText(job.script),
                    scheduled ? timeutil::formatDateTime(job.nextRun) : "-",
                    job.enabled ? "enabled" : "disabled"});
  }
  testutil::LogCapture log;
  const CronJobs store("unused.json", log.logger(), std::move(jobs));

  std::string expected;
  {
    testutil::CaptureStream out(std::cout);
    console::printTable({"Name", "Cron", "Script", "Next run", "Status"}, rows);
    expected = out.text();
  }
  testutil::CaptureStream out(std::cout);
  printJobTable(store);
  // Compared as a truth value, so that a failure does not print two tables of 12000 rows.
  EXPECT_TRUE(out.text() == expected) << "the tables differ";
}

struct NextCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;
  const char* err;
};

// Status 1 stands for an expression that cannot be used and 2 for a bad argument value; both leave
// standard output empty. Running out of runs is no failure: status 0, with a note on standard
// error.
TEST_F(Listing, NextPrintsTheRunsAlone) {
  // December 24th 2026 is a Thursday and 10:00 is past that day's run, so the five start on Friday
  // and step over the weekend. On March 29th the clocks go from 02:00 to 03:00, so 02:30 brings no
  // run of its own. On October 25th 02:10 comes twice; the first, at +02:00, is taken, which
  // leaves 02:30 at +02:00 before the hour repeats at +01:00.
  const NextCase cases[] = {
      {.name = "five by default",
       .args = {"--next", "0 0 9 * * MON-FRI", "--from", "2026-12-24 10:00:00"},
       .status = 0,
       .out = {"2026-12-25T09:00:00+01:00", "2026-12-28T09:00:00+01:00",
               "2026-12-29T09:00:00+01:00", "2026-12-30T09:00:00+01:00",
               "2026-12-31T09:00:00+01:00"},
       .err = ""},
      {.name = "across the spring change",
       .args = {"--next", "0 30 1,2,3 * * *", "--from", "2026-03-29 00:00:00",
                "--count", "3"},
       .status = 0,
       .out = {"2026-03-29T01:30:00+01:00", "2026-03-29T03:30:00+02:00",
               "2026-03-30T01:30:00+02:00"},
       .err = ""},
      {.name = "a repeated --from is its first instant",
       .args = {"--next", "0 */30 * * * *", "--from", "2026-10-25 02:10:00",
                "--count", "3"},
       .status = 0,
       // Every hour is allowed, so the runs go on through the second pass.
       .out = {"2026-10-25T02:30:00+02:00", "2026-10-25T02:00:00+01:00",
               "2026-10-25T02:30:00+01:00"},
       .err = ""},
      {.name = "runs that end",
       .args = {"--next", "0 0 0 1 1 * 2099", "--from", "2098-06-01 00:00:00"},
       .status = 0,
       .out = {"2099-01-01T00:00:00+01:00"},
       .err = "No more runs after 2099-01-01T00:00:00+01:00\n"},
      {.name = "an invalid expression",
       .args = {"--next", "0 0 25 * * *"},
       .status = 1,
       .out = {},
       .err = "Invalid cron expression '0 0 25 * * *': Specified range "
              "exceeds maximum\n"},
      {.name = "a time the clocks skip",
       .args = {"--next", "* * * * * *", "--from", "2026-03-29 02:30:00"},
       .status = 2,
       .out = {},
       .err = "error: Invalid value for --from: 2026-03-29 02:30:00\n\n"},
      {.name = "a day the calendar lacks",
       .args = {"--next", "* * * * * *", "--from", "2026-02-29 00:00:00"},
       .status = 2,
       .out = {},
       .err = "error: Invalid value for --from: 2026-02-29 00:00:00\n\n"},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No jobs file exists here, and none is needed.
    const RunResult result = run(c.args, {}, "Europe/Berlin");
    EXPECT_EQ(result.status, c.status);
    std::string out;
    for (const std::string& line : c.out) out += line + "\n";
    EXPECT_EQ(result.out, out);
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
}

// "2026-05-05 12:00:15 +0000" as --next prints it.
std::string isoOf(const std::string& text) {
  // Works by fixed columns: date from 0, time from 11, sign and hours from 20, minutes from 23,
  // giving 2026-05-05T12:00:15+00:00. A text as short as "-1" would make substr throw, so the
  // caller must sort it out first.
  return text.substr(0, 10) + "T" + text.substr(11, 8) + text.substr(20, 3) +
         ":" + text.substr(23, 2);
}

// The answer of --next is the scheduler's own: for every case of the cron
// engine's table, its first line is the next run that --list shows for a
// job loaded at the same instant.
TEST_F(Listing, NextAgreesWithTheListForEveryTableCase) {
  if (!testutil::fakeTimeLibrary()) GTEST_SKIP() << "libfaketime is missing";
  for (const crontest::NextCase& c : crontest::kNextCases) {
    SCOPED_TRACE(testing::Message()
                 << c.zone << " '" << c.expression << "' from " << c.start
                 << (c.jobZone != nullptr ? " in " : "")
                 << (c.jobZone != nullptr ? c.jobZone : ""));
    // A row read in a zone of its own is --zone's, and the job's
    // "timezone".
    std::vector<std::string> zoneArgs;
    std::string zoneMember;
    if (c.jobZone != nullptr) {
      zoneArgs = {"--zone", c.jobZone};
      zoneMember = std::string(R"(, "timezone": ")") + c.jobZone + "\"";
    }
    testutil::ScopedTimeZone zone(c.zone);
    // --from names a local time without its offset; where the table starts
    // at the second of two equal times, both modes start at the first.
    const std::string fromText = std::string(c.start).substr(0, 19);
    std::vector<std::string> nextArgs = {"--next", c.expression, "--from",
                                         fromText, "--count",    "1"};
    nextArgs.insert(nextArgs.end(), zoneArgs.begin(), zoneArgs.end());
    // The table also starts cron_next outside the years an expression can
    // name; --from refuses those.
    const int year = std::stoi(fromText.substr(0, 4));
    if (year < 1970 || year > 2099) {
      EXPECT_EQ(run(nextArgs, {}, c.zone).status, 2);
      continue;
    }
    const std::time_t from = nextRunsStart(fromText, 0);
    const RunResult next = run(nextArgs, {}, c.zone);
    ASSERT_EQ(next.status, 0) << next.err;
    const std::string nextRun =
        next.out.empty() ? "none" : next.out.substr(0, next.out.size() - 1);

    if (from == crontest::instantOf(c.start)) {
      const bool none = std::string(c.expected) == "-1" ||
                        crontest::instantOf(c.expected) <= 0;
      EXPECT_EQ(nextRun, none ? "none" : isoOf(c.expected));
    }
    // libfaketime cannot stand before the epoch.
    if (from < 0) continue;
    writeJobs(std::string(R"({"name": "j", "script": "j.lua", "cron": ")") +
              c.expression + "\"" + zoneMember + "}");
    const RunResult list = run({"--list", "--json"}, frozenClock(from), c.zone);
    ASSERT_EQ(list.status, 0) << list.err;
    const json listed = json::parse(list.out)["jobs"][0]["nextRun"];
    EXPECT_EQ(listed.is_null() ? "none" : listed.get<std::string>(), nextRun);
  }
}

}  // namespace
