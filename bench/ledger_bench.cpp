// What the ledger adds to one run (its claim and its finish), on SQLite and
// on PostgreSQL over a Unix socket, against the run of an empty job script
// in the same process.
//
// PostgreSQL: TICKWORK_BENCH_PG names a database to use (a libpq string);
// otherwise, with the server binaries installed, a server of its own is
// started in a temporary folder (as user postgres when run as root) and
// stopped at the end.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "bench_util.h"
#include "event_loop.h"
#include "jobs.h"
#include "ledger.h"
#include "logger.h"
#include "lua_runner.h"
#include "run_recorder.h"
#include "scheduler.h"

namespace {

namespace fs = std::filesystem;
using benchutil::ScratchDir;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// A throwaway server; every path in its commands is our own.
class BenchServer {
 public:
  BenchServer() {
    if (const char* given = std::getenv("TICKWORK_BENCH_PG")) {
      conninfo_ = given;
      return;
    }
    if (!fs::exists(fs::path(kPgBin) / "initdb")) return;
    const std::string dir = dir_.path().string();
    std::string as;
    if (geteuid() == 0) {
      const passwd* user = getpwnam("postgres");
      if (user == nullptr || chown(dir.c_str(), user->pw_uid, user->pw_gid)) {
        return;
      }
      as = "runuser -u postgres -- ";
    }
    data_ = dir + "/data";
    pgCtl_ = as + kPgBin + "/pg_ctl -D " + data_;
    const std::string init = as + kPgBin + "/initdb -D " + data_ +
                             " -A trust -U postgres --no-instructions "
                             ">/dev/null 2>&1";
    const std::string start = pgCtl_ + " -l " + dir +
                              "/server.log -w -o \"-c listen_addresses='' -k " +
                              dir + "\" start >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0 || std::system(start.c_str()) != 0) {
      return;
    }
    started_ = true;
    conninfo_ = "host=" + dir + " user=postgres dbname=postgres";
  }
  ~BenchServer() {
    if (started_) {
      std::system((pgCtl_ + " -m fast -w stop >/dev/null 2>&1").c_str());
    }
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  const std::string& conninfo() const { return conninfo_; }

 private:
  ScratchDir dir_;
  std::string data_;
  std::string pgCtl_;
  std::string conninfo_;
  bool started_ = false;
};

BenchServer& server() {
  static BenchServer instance;
  return instance;
}

// Per iteration, the claims of `batch` due runs (one pass) and their
// finishes (one turn), each of a new due second; the time per run is the
// iteration's divided by `batch`.
void runLedger(benchmark::State& state, const std::string& target) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  LedgerOptions options;
  options.target = target;
  options.heartbeatThread = false;
  std::unique_ptr<Ledger> ledger;
  try {
    ledger = Ledger::open(options, Ledger::Access::ReadWrite);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Jobs of its own for every run of the benchmark, which sees its earlier
  // runs' rows on a server.
  static int runs = 0;
  const std::string prefix = "bench" + std::to_string(++runs) + "-";
  std::int64_t second = systemMillis() / 1000;
  std::vector<DueRun> due(batch);
  std::vector<FinishedRun> finished(batch);
  for (auto _ : state) {
    const std::int64_t now = systemMillis();
    ++second;
    for (std::size_t i = 0; i < batch; ++i) {
      due[i] = {prefix + std::to_string(i), second, now};
    }
    const std::vector<Claim> claims = ledger->claimRuns(due);
    for (std::size_t i = 0; i < batch; ++i) {
      if (claims[i].status != ClaimStatus::Claimed) {
        state.SkipWithError(claims[i].message.c_str());
        return;
      }
      finished[i] = {claims[i].ticket, {now + 1, RunOutcome::Ok, 0.001, ""}};
    }
    const WriteResult done = ledger->finishRuns(finished);
    if (!done.ok) {
      state.SkipWithError(done.message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(batch));
}

void BM_SqliteClaimAndFinish(benchmark::State& state) {
  ScratchDir dir;
  runLedger(state, (dir.path() / "ledger.db").string());
}
BENCHMARK(BM_SqliteClaimAndFinish)->Arg(1)->Arg(100)->UseRealTime();

// The server's defaults: every commit waits for its WAL flush.
void BM_PgClaimAndFinish(benchmark::State& state) {
  if (server().conninfo().empty()) {
    state.SkipWithError("no PostgreSQL server (set TICKWORK_BENCH_PG)");
    return;
  }
  runLedger(state, server().conninfo());
}
BENCHMARK(BM_PgClaimAndFinish)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// synchronous_commit=off: as durable as SQLite's synchronous=NORMAL (a
// crash of the server's machine can lose the last commits, never the
// database's consistency).
void BM_PgClaimAndFinishAsyncCommit(benchmark::State& state) {
  if (server().conninfo().empty()) {
    state.SkipWithError("no PostgreSQL server (set TICKWORK_BENCH_PG)");
    return;
  }
  runLedger(state,
            server().conninfo() + " options='-c synchronous_commit=off'");
}
BENCHMARK(BM_PgClaimAndFinishAsyncCommit)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: what the same server takes for a batch's rows, the insert of
// every claim and the update of every end, in one transaction and one
// commit, from plain SQL with no rule checked. The ledger's batch pays two
// commits (claims at the second, ends when the runs end) and its rules.
void BM_PgOneCommitFloor(benchmark::State& state) {
  if (server().conninfo().empty()) {
    state.SkipWithError("no PostgreSQL server (set TICKWORK_BENCH_PG)");
    return;
  }
  PGconn* connection = PQconnectdb(server().conninfo().c_str());
  const auto exec = [&](const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  if (PQstatus(connection) != CONNECTION_OK ||
      !exec("CREATE TABLE IF NOT EXISTS floor_runs (id bigserial PRIMARY "
            "KEY, job text NOT NULL, due bigint NOT NULL, start_ms bigint, "
            "end_ms bigint, outcome text, UNIQUE (job, due))") ||
      !exec("CREATE INDEX IF NOT EXISTS floor_runs_due ON floor_runs (due)")) {
    state.SkipWithError(PQerrorMessage(connection));
    PQfinish(connection);
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::int64_t second = systemMillis() / 1000;
  for (auto _ : state) {
    ++second;
    std::string values;
    for (std::size_t i = 0; i < batch; ++i) {
      if (!values.empty()) values += ',';
      values +=
          "('floor" + std::to_string(i) + "'," + std::to_string(second) + ",0)";
    }
    const std::string due = std::to_string(second);
    if (!exec("BEGIN") ||
        !exec("INSERT INTO floor_runs (job, due, start_ms) VALUES " + values +
              " ON CONFLICT DO NOTHING") ||
        !exec("UPDATE floor_runs SET end_ms = 1, outcome = 'ok' WHERE due = " +
              due) ||
        !exec("COMMIT")) {
      state.SkipWithError(PQerrorMessage(connection));
      break;
    }
  }
  PQfinish(connection);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_PgOneCommitFloor)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The claim alone, the part that comes before a run starts.
void BM_PgClaimOnly(benchmark::State& state) {
  if (server().conninfo().empty()) {
    state.SkipWithError("no PostgreSQL server (set TICKWORK_BENCH_PG)");
    return;
  }
  LedgerOptions options;
  options.target = server().conninfo() + " options='-c synchronous_commit=off'";
  options.heartbeatThread = false;
  const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
  static int runs = 0;
  const std::string job = "claim" + std::to_string(++runs);
  std::int64_t second = systemMillis() / 1000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Claim claim = ledger->claimRun(job, ++second, systemMillis());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ledger->finishRun(claim.ticket, {1, RunOutcome::Ok, 0.0, ""}).ok) {
      state.SkipWithError("finish failed");
      return;
    }
  }
}
BENCHMARK(BM_PgClaimOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: an empty job's run, as lua_bench measures it.
void BM_RunFileEmptyScript(benchmark::State& state) {
  ScratchDir dir;
  const fs::path script = dir.path() / "empty.lua";
  std::ofstream(script).close();
  Logger::Options quiet;
  quiet.consoleLevel = LogLevel::Off;
  Logger logger(quiet);
  LuaRunner runner(logger);
  benchutil::timeRuns(state, [&] { return runner.runFile(script, "bench"); });
}
BENCHMARK(BM_RunFileEmptyScript)->UseRealTime();

// A whole pass of the scheduler over `range(0)` due empty jobs, without a
// ledger (range(1) = 0) or with the SQLite ledger claiming and finishing
// them through the run recorder: with the writer's batches waited for in
// the time (1), what recording costs in all, or outside it (2), what the
// loop's thread spends and the runs wait for. 3 and 4 are 1 and 2 with the
// ledger held as a scheduler holds it (claims from memory, every write on
// the ledger's own thread). The CPU column is the whole process's.
void BM_SchedulerPass(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool recording = state.range(1) != 0;
  const bool loopOnly = state.range(1) == 2 || state.range(1) == 4;
  const bool held = state.range(1) >= 3;
  ScratchDir dir;
  const fs::path script = dir.path() / "empty.lua";
  std::ofstream(script).close();
  Logger::Options quiet;
  quiet.consoleLevel = LogLevel::Off;
  Logger logger(quiet);
  std::time_t second = static_cast<std::time_t>(systemMillis() / 1000);
  std::vector<Job> jobs(count);
  for (std::size_t i = 0; i < count; ++i) {
    jobs[i].name = "job" + std::to_string(i);
    jobs[i].cronText = "* * * * * *";
    jobs[i].script = script;
    jobs[i].expression = cron::make_cron(jobs[i].cronText);
  }
  CronJobs store(dir.path() / "jobs.json", logger, std::move(jobs));
  EventLoop loop;
  LuaRunner runner(logger, loop);
  Scheduler scheduler(store, runner, logger);
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<RunRecorder> recorder;
  if (recording) {
    LedgerOptions options;
    options.target = (dir.path() / "ledger.db").string();
    options.exclusive = held;
    ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    recorder = std::make_unique<RunRecorder>(*ledger, store, logger, loop);
    scheduler.addObserver(*recorder);
    scheduler.setRunGate(*recorder);
  }
  for (auto _ : state) {
    ++second;
    for (Job& job : store.jobs()) job.nextRun = second;
    scheduler.jobsChanged();
    const ExecutionReport report = scheduler.runDue(second);
    if (loopOnly) state.PauseTiming();
    if (recorder) recorder->flush();
    if (loopOnly) state.ResumeTiming();
    if (report.succeeded != count) {
      state.SkipWithError("a run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SchedulerPass)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1, 2, 3, 4}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
