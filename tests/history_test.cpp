// --history and --hosts: the rows they print, and the program run with them
// on an SQLite ledger; the modes that must never create the ledger.
#include "history.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents.h"
#include "ledger.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testutil::RunResult;
using testutil::TempDir;

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kBaseSecond = 1767225600;

// One finished record is the base, and each other case copies it and changes only what sets that
// case apart. The same records go through the table row and the JSON document, so a change to how
// either shows a missing value has to be made here on both sides.
TEST(HistoryRow, ShowsEachKindOfRun) {
  // The expected cells are UTC wall clock texts. Without this they would depend on the time zone
  // of the machine running the test.
  testutil::ScopedTimeZone utc("UTC");
  // The start is 12 ms after the due second, which gives the ".012" in the start cell, and the end
  // is 1500 ms after the start, matching the 1.5 seconds shown as "1.50 s". The attempt is left at
  // its default, which the JSON check below expects to be 1.
  RunRecord finished{.id = 1,
                     .job = "backup",
                     .dueSecond = kBaseSecond,
                     .manual = false,
                     .host = "alpha",
                     .pid = 42,
                     .startMs = kBaseSecond * 1000 + 12,
                     .endMs = kBaseSecond * 1000 + 1512,
                     .outcome = RunOutcome::Failed,
                     .durationSeconds = 1.5,
                     .error = "disk full"};
  // This copy keeps the start time of the finished run. The "-" in its row and the null startMs in
  // the document therefore have to follow from the outcome, not from an absent value.
  RunRecord skipped = finished;
  skipped.outcome = RunOutcome::Skipped;
  skipped.durationSeconds.reset();
  skipped.error.clear();
  // The due second is still set here, yet the due cell has to read "--run": the manual flag takes
  // precedence over it. With no duration the cell falls back to "-".
  RunRecord manual = finished;
  manual.manual = true;
  manual.outcome = RunOutcome::Lost;
  manual.endMs.reset();
  manual.durationSeconds.reset();
  manual.error.clear();
  // Only a later attempt adds its number to the outcome cell, as in "ok (attempt 3)". The first
  // attempt of the finished run shows the bare word "failed".
  RunRecord retried = finished;
  retried.attempt = 3;
  retried.outcome = RunOutcome::Ok;
  retried.error.clear();
  struct Case {
    const char* what;
    RunRecord run;
    // In column order: job, due time, start, duration, outcome, host, error.
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"a later attempt",
       retried,
       {"backup", "2026-01-01 00:00:00", "2026-01-01 00:00:00.012", "1.50 s",
        "ok (attempt 3)", "alpha", ""}},
      {"finished",
       finished,
       {"backup", "2026-01-01 00:00:00", "2026-01-01 00:00:00.012", "1.50 s",
        "failed", "alpha", "disk full"}},
      {"skipped",
       skipped,
       {"backup", "2026-01-01 00:00:00", "-", "-", "skipped", "alpha", ""}},
      {"manual and lost",
       manual,
       {"backup", "--run", "2026-01-01 00:00:00.012", "-", "lost", "alpha",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(history::historyRow(c.run), c.cells);
  }
  // In the documents, "none" is null: no end, no error, no start for a
  // due time that was skipped.
  const documents::Json json = documents::historyDocument(
      {.target = "t.db", .shared = false, .error = std::nullopt},
      {finished, skipped, manual});
  EXPECT_EQ(json["ledger"]["target"], "t.db");
  EXPECT_EQ(json["runs"][0]["outcome"], "failed");
  EXPECT_EQ(json["runs"][0]["attempt"], 1);
  // The retried run is not among the three given to the document, so it is turned into JSON by
  // itself.
  EXPECT_EQ(documents::runJson(retried)["attempt"], 3);
  EXPECT_EQ(json["runs"][0]["endMs"], kBaseSecond * 1000 + 1512);
  EXPECT_EQ(json["runs"][0]["error"], "disk full");
  EXPECT_EQ(json["runs"][1]["startMs"], nullptr);
  EXPECT_EQ(json["runs"][1]["error"], nullptr);
  EXPECT_EQ(json["runs"][2]["endMs"], nullptr);
  EXPECT_EQ(json["runs"][2]["durationSeconds"], nullptr);

  // The table marks every host that is not live with its state.
  const std::pair<HostState, const char*> states[] = {
      {HostState::Live, "2026-01-01 00:00:05.000"},
      {HostState::Stopped, "2026-01-01 00:00:05.000 (stopped)"},
      {HostState::Lapsed, "2026-01-01 00:00:05.000 (lapsed)"},
      {HostState::Lost, "2026-01-01 00:00:05.000 (lost)"},
  };
  for (const auto& [state, lastSeen] : states) {
    SCOPED_TRACE(lastSeen);
    const HostRecord host{.host = "beta",
                          .pid = 7,
                          .startedMs = kBaseSecond * 1000,
                          .lastSeenMs = kBaseSecond * 1000 + 5000,
                          .running = 2,
                          .version = "1.0.0",
                          .state = state};
    EXPECT_EQ(history::hostRow(host),
              (std::vector<std::string>{"beta", "7", "2026-01-01 00:00:00.000",
                                        lastSeen, "2", "1.0.0"}));
    // The JSON names the state in a field of its own, for a live host too, where the table adds
    // nothing to the time.
    EXPECT_EQ(documents::hostJson(host)["state"], hostStateName(state));
  }
}

// Runs the real program in a temporary folder. The ledger that record() writes in this process and
// the one the program opens by default meet in that folder as tickwork.db, so a test that skips
// record() starts without a ledger.
class HistoryMode : public testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) const {
    testutil::RunOptions options;
    options.cwd = dir_.path();
    // The tests search the output for UTC times and plain text, so the zone is fixed and colours
    // are turned off.
    options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
    return testutil::runTickwork(args, options);
  }

  // A few runs of two jobs, the newest last.
  void record() const {
    LedgerOptions options;
    options.target = (dir_.path() / "tickwork.db").string();
    const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    // Run i is due i seconds after the base, so "even" gets seconds 0 to 28 and "odd" gets 1 to
    // 29. Only the last run, second 29 of "odd", fails, and its error has two lines. The tests
    // below rely on these numbers.
    for (std::int64_t i = 0; i < 30; ++i) {
      const std::string job = i % 2 == 0 ? "even" : "odd";
      const Claim claim =
          ledger->claimRun(job, kBaseSecond + i, (kBaseSecond + i) * 1000 + 5);
      ledger->finishRun(
          claim.ticket,
          {.endMs = (kBaseSecond + i) * 1000 + 10,
           .outcome = i == 29 ? RunOutcome::Failed : RunOutcome::Ok,
           .durationSeconds = 0.005,
           .error = i == 29 ? "line one\nline two" : ""});
    }
  }

  TempDir dir_;
};

TEST_F(HistoryMode, PrintsTheNewestRunsAsATable) {
  record();
  const RunResult all = run({"--history"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("Job"));
  EXPECT_THAT(all.out, HasSubstr("Outcome"));
  EXPECT_THAT(all.out, HasSubstr("line one"));
  // A table row has room for one line, so only the first line of the error is printed.
  EXPECT_THAT(all.out, Not(HasSubstr("line two")));
  // Twenty rows by default, newest first: seconds 29 down to 10.
  EXPECT_THAT(all.out, HasSubstr("2026-01-01 00:00:29"));
  EXPECT_THAT(all.out, HasSubstr("2026-01-01 00:00:10"));
  EXPECT_THAT(all.out, Not(HasSubstr("2026-01-01 00:00:09")));
  EXPECT_LT(all.out.find("00:00:29"), all.out.find("00:00:28"));

  // The newest three runs of "odd" are seconds 29, 27 and 25; second 23 would be the fourth.
  const RunResult odd = run({"--history", "odd", "--count", "3"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_THAT(odd.out, HasSubstr("00:00:25"));
  EXPECT_THAT(odd.out, Not(HasSubstr("00:00:23")));
  EXPECT_THAT(odd.out, Not(HasSubstr("even")));
}

TEST_F(HistoryMode, JsonIsTheOnlyThingOnStandardOutput) {
  record();
  const RunResult result = run({"--history", "even", "--json", "--count", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The parser throws on text before or after the document, so parsing the whole output also shows
  // that nothing else was printed there.
  const nlohmann::json document = nlohmann::json::parse(result.out);
  ASSERT_EQ(document["runs"].size(), 2u);
  // The newest "even" run is second 28, since 29 belongs to "odd".
  EXPECT_EQ(document["runs"][0]["dueSecond"], kBaseSecond + 28);
  EXPECT_EQ(document["runs"][0]["job"], "even");
  // The target is reported as the relative default name, not as the full path record() opened.
  EXPECT_EQ(document["ledger"]["target"], "tickwork.db");

  // A ledger in a file lists no hosts even after runs were recorded. That is no error: the JSON
  // holds an empty array, and the table explains it in words.
  const RunResult hosts = run({"--hosts", "--json"});
  ASSERT_EQ(hosts.status, 0) << hosts.err;
  EXPECT_EQ(nlohmann::json::parse(hosts.out)["hosts"].size(), 0u);
  const RunResult table = run({"--hosts"});
  EXPECT_EQ(table.status, 0);
  EXPECT_THAT(table.out, HasSubstr("belongs to one host"));
}

// record() is not called, so there is no ledger to find. Each case must exit with 1 and leave the
// folder without one.
TEST_F(HistoryMode, AMissingLedgerIsAnErrorAndStaysMissing) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--history"}, "ERROR Cannot open ledger 'tickwork.db': no such file"},
      {{"--hosts", "--ledger", "other.db"},
       "ERROR Cannot open ledger 'other.db': no such file"},
      {{"--history", "--no-ledger"},
       "ERROR The ledger is turned off by --no-ledger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(c.error));
    EXPECT_THAT(result.out, Not(HasSubstr("get started")));
  }
  // SQLite can create a missing file when it opens it, so the error message alone would not show
  // that the file stayed absent.
  EXPECT_FALSE(fs::exists(dir_.path() / "tickwork.db"));
  EXPECT_FALSE(fs::exists(dir_.path() / "other.db"));
}

TEST_F(HistoryMode, ListingAndValidatingNeverCreateTheLedger) {
  dir_.writeFile("a.lua", "");
  // The two raw strings join into a single JSON text. The script it names is written first, so
  // that the jobs file is valid and both modes can exit with 0.
  dir_.writeFile("jobs.json",
                 R"({"jobs": [{"name": "a", "cron": "* * * * * *",)"
                 R"( "script": "a.lua"}]})");
  for (const char* mode : {"--list", "--validate"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run({mode}).status, 0);
  }
  // One check after the loop covers both modes, because nothing in between removes a ledger.
  EXPECT_FALSE(fs::exists(dir_.path() / "tickwork.db"));
}

}  // namespace
