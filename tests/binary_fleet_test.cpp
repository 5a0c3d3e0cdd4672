// Two scheduler processes on one PostgreSQL ledger: each due run once, no
// two runs of a job at once anywhere, and a killed one's jobs handed on.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pg_server.h"
#include "test_util.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
using testutil::jobEntry;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

std::size_t countIn(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Fleet, TwoProcessesRunEachDueSecondOnceAndNeverOverlap) {
  PG_SERVER_OR_SKIP(server);
  const std::string target = server->createDatabase();
  const std::string database = target.substr(target.rfind('=') + 1);
  TempDir dir;
  dir.writeFile("tick.lua", "");
  dir.writeFile("slow.lua", "os.execute('sleep 2')");
  std::vector<std::string> entries;
  for (int i = 0; i < 5; ++i) {
    entries.push_back(
        jobEntry({.name = "tick" + std::to_string(i), .script = "tick.lua"}));
  }
  entries.push_back(jobEntry({.name = "slow", .script = "slow.lua"}));
  dir.writeFile("jobs.json", testutil::jobsFile(entries));

  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  {
    Process a({"--ledger", target, "-l", "a.log"}, options);
    Process b({"--ledger", target, "-l", "b.log"}, options);
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return server->query(database,
                               "SELECT to_regclass('tickwork_runs') IS NOT "
                               "NULL") == "t";
        },
        30s, 100ms));
    // Until the second run of the slow job has ended: skips came between.
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return std::stoi(server->query(
                     database,
                     "SELECT count(*) FROM tickwork_runs WHERE job = 'slow' "
                     "AND outcome = 'ok'")) >= 2;
        },
        30s, 100ms));
    a.sendSignal(SIGINT);
    b.sendSignal(SIGINT);
    ASSERT_EQ(a.wait(20s), 0);
    ASSERT_EQ(b.wait(20s), 0);
  }
  const std::string logs = dir.readFile("a.log") + dir.readFile("b.log");
  EXPECT_EQ(countIn(logs, "Cannot open ledger"), 0u);
  // Every start in either log had a claimed row of its own.
  EXPECT_EQ(std::to_string(countIn(logs, "] Starting job '")),
            server->query(database,
                          "SELECT count(*) FROM tickwork_runs WHERE outcome IS "
                          "DISTINCT FROM 'skipped'"));
  // No second of a ticking job was left out between the first and the last.
  EXPECT_EQ(server->query(database,
                          "SELECT max(due) - min(due) + 1 - count(*) FROM "
                          "tickwork_runs WHERE job = 'tick0'"),
            "0");
  // The slow job's runs never overlap, and its skips are recorded and
  // logged.
  EXPECT_EQ(server->query(database,
                          "SELECT count(*) FROM tickwork_runs r, tickwork_runs "
                          "s WHERE r.job = 'slow' AND s.job = 'slow' AND r.id "
                          "< s.id AND r.outcome <> 'skipped' AND s.outcome <> "
                          "'skipped' AND s.start_ms < r.end_ms AND r.start_ms "
                          "< s.end_ms"),
            "0");
  EXPECT_NE(server->query(database,
                          "SELECT count(*) FROM tickwork_runs WHERE job = "
                          "'slow' AND outcome = 'skipped'"),
            "0");
  EXPECT_GT(countIn(logs,
                    "Job 'slow' is still running; skipped the run due "
                    "at "),
            0u);
  // Each host shows the version it ran, so a mixed fleet can be told.
  const testutil::RunResult hosts =
      testutil::runTickwork({"--hosts", "--ledger", target}, options);
  EXPECT_EQ(hosts.status, 0) << hosts.err;
  EXPECT_EQ(countIn(hosts.out, std::string(" ") + kVersion + " "), 2u)
      << hosts.out;
}

// A failed run is tried again and its hook run by the host that claimed it,
// each attempt a row of its own.
TEST(Fleet, TheHostThatClaimedARunMakesItsAttemptsAndRunsItsHook) {
  PG_SERVER_OR_SKIP(server);
  const std::string target = server->createDatabase();
  const std::string database = target.substr(target.rfind('=') + 1);
  TempDir dir;
  dir.writeFile("fails.lua", "error('down')");
  dir.writeFile("notify.lua",
                "cron.log('hook', cron.failure.job, cron.failure.attempts)");
  dir.writeFile(
      "jobs.json",
      testutil::jobsFile(
          {jobEntry({.name = "flaky",
                     .cron = "*/2 * * * * *",
                     .script = "fails.lua",
                     .extra = R"(, "retry": {"count": 1, "delay": 0.3},)"
                              R"( "onFailure": "notify")"}),
           jobEntry({.name = "notify", .enabled = false})}));
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  {
    Process a({"--ledger", target, "-l", "a.log"}, options);
    Process b({"--ledger", target, "-l", "b.log"}, options);
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return server->query(database,
                               "SELECT to_regclass('tickwork_runs') IS NOT "
                               "NULL") == "t" &&
                 std::stoi(server->query(database,
                                         "SELECT count(*) FROM tickwork_runs "
                                         "WHERE job = 'notify' AND outcome = "
                                         "'ok'")) >= 3;
        },
        30s, 100ms));
    a.sendSignal(SIGINT);
    b.sendSignal(SIGINT);
    ASSERT_EQ(a.wait(20s), 0);
    ASSERT_EQ(b.wait(20s), 0);
  }
  // One claimed first attempt per due second; a second attempt only by the
  // process that made the first.
  EXPECT_EQ(server->query(database,
                          "SELECT count(*) FROM tickwork_runs WHERE job = "
                          "'flaky' AND attempt = 1 GROUP BY due HAVING "
                          "count(*) > 1"),
            "");
  EXPECT_EQ(server->query(database,
                          "SELECT count(*) FROM tickwork_runs r WHERE r.job = "
                          "'flaky' AND r.attempt = 2 AND NOT EXISTS (SELECT 1 "
                          "FROM tickwork_runs f WHERE f.job = 'flaky' AND "
                          "f.attempt = 1 AND f.due = r.due AND f.instance = "
                          "r.instance)"),
            "0");
  // Every hook run follows a failed last attempt of the same process.
  EXPECT_EQ(server->query(database,
                          "SELECT count(*) FROM tickwork_runs h WHERE h.job = "
                          "'notify' AND NOT EXISTS (SELECT 1 FROM "
                          "tickwork_runs f WHERE f.job = 'flaky' AND "
                          "f.attempt = 2 AND f.outcome = 'failed' AND "
                          "f.instance = h.instance AND f.end_ms <= h.start_ms "
                          "+ 1)"),
            "0");
  const std::string logs = dir.readFile("a.log") + dir.readFile("b.log");
  EXPECT_EQ(
      countIn(logs, "[notify] hook\tflaky\t2"),
      std::stoul(server->query(database,
                               "SELECT count(*) FROM tickwork_runs WHERE job = "
                               "'notify'")));
}

// SIGKILL ends the process's server session with it: the survivor takes
// the job's next due second long before the lease would have let it.
TEST(Fleet, AKilledProcessHandsItsRunningJobOnAtOnce) {
  PG_SERVER_OR_SKIP(server);
  const std::string target = server->createDatabase();
  const std::string database = target.substr(target.rfind('=') + 1);
  TempDir dir;
  dir.writeFile("slow.lua", "os.execute('sleep 3')");
  dir.writeFile(
      "jobs.json",
      testutil::jobsFile({jobEntry({.name = "slow", .script = "slow.lua"})}));
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  const std::vector<std::string> args{"--ledger", target, "--lease",
                                      "120",      "-l",   "/dev/null"};
  Process a(args, options);
  Process b(args, options);
  std::string holder;
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        if (server->query(database,
                          "SELECT to_regclass('tickwork_runs') IS NOT NULL") !=
            "t") {
          return false;
        }
        holder = server->query(
            database,
            "SELECT pid FROM tickwork_runs WHERE outcome IS NULL LIMIT 1");
        return !holder.empty();
      },
      30s, 50ms));
  Process& killed = holder == std::to_string(a.pid()) ? a : b;
  Process& survivor = &killed == &a ? b : a;
  killed.sendSignal(SIGKILL);
  killed.wait(10s);
  // Well inside the lease of 120 s.
  EXPECT_TRUE(testutil::pollUntil(
      [&] {
        return server->query(database,
                             "SELECT count(*) FROM tickwork_runs WHERE pid = " +
                                 std::to_string(survivor.pid()) +
                                 " AND outcome IS DISTINCT FROM 'skipped'") !=
               "0";
      },
      30s, 50ms));
  EXPECT_EQ(server->query(database,
                          "SELECT string_agg(outcome, ',') FROM tickwork_runs "
                          "WHERE pid = " +
                              holder + " AND outcome <> 'skipped'"),
            "lost");
  survivor.sendSignal(SIGINT);
  EXPECT_EQ(survivor.wait(20s), 0);
}

}  // namespace

namespace {

// --hosts tells a host that stopped cleanly from one that was killed: the
// killed one's database session ends with it, so it reads as lost at once,
// well inside the lease.
TEST(Fleet, HostsTellACleanStopFromAKill) {
  PG_SERVER_OR_SKIP(server);
  const std::string target = server->createDatabase();
  const std::string database = target.substr(target.rfind('=') + 1);
  TempDir dir;
  dir.writeFile("tick.lua", "");
  dir.writeFile("jobs.json", testutil::jobsFile({jobEntry({.name = "tick"})}));
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  const auto hostRows = [&] {
    const std::string tables = server->query(
        database, "SELECT to_regclass('tickwork_hosts') IS NOT NULL");
    return tables == "t" ? std::stoi(server->query(
                               database, "SELECT count(*) FROM tickwork_hosts"))
                         : 0;
  };
  Process stopped({"--ledger", target, "-l", "a.log"}, options);
  ASSERT_TRUE(testutil::pollUntil([&] { return hostRows() == 1; }, 30s, 50ms));
  Process killed({"--ledger", target, "-l", "b.log"}, options);
  ASSERT_TRUE(testutil::pollUntil([&] { return hostRows() == 2; }, 30s, 50ms));
  // Known before the waits, which reap them.
  const std::int64_t stoppedPid = stopped.pid();
  const std::int64_t killedPid = killed.pid();
  stopped.sendSignal(SIGTERM);
  ASSERT_EQ(stopped.wait(20s), 0);
  killed.sendSignal(SIGKILL);
  ASSERT_EQ(killed.wait(20s), 128 + SIGKILL);

  // The server notices the closed socket within moments; polled, not slept.
  const auto statesByPid = [&] {
    std::map<std::int64_t, std::string> states;
    const testutil::RunResult result = testutil::runTickwork(
        {"--hosts", "--json", "--ledger", target}, options);
    if (result.status != 0) return states;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    for (const auto& host : document["hosts"]) {
      states[host["pid"].get<std::int64_t>()] = host["state"];
    }
    return states;
  };
  std::map<std::int64_t, std::string> states;
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        states = statesByPid();
        return states[killedPid] == "lost";
      },
      30s, 100ms))
      << states[killedPid];
  EXPECT_EQ(states[stoppedPid], "stopped");
  EXPECT_EQ(states.size(), 2u);

  const testutil::RunResult table =
      testutil::runTickwork({"--hosts", "--ledger", target}, options);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(countIn(table.out, " (stopped) "), 1u) << table.out;
  EXPECT_EQ(countIn(table.out, " (lost) "), 1u) << table.out;
}

}  // namespace
