// The program: picks the mode from the command line and builds what it needs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "cli.h"
#include "conninfo.h"
#include "console.h"
#include "event_loop.h"
#include "history.h"
#include "http_server.h"
#include "jobs.h"
#include "ledger.h"
#include "listing.h"
#include "logger.h"
#include "lua_runner.h"
#include "process_tree.h"
#include "run_events.h"
#include "run_recorder.h"
#include "scheduler.h"
#include "service_mode.h"
#include "sqlite_ledger.h"
#include "status_board.h"
#include "status_http.h"
#include "stop_signals.h"
#include "text.h"
#include "time_util.h"
#include "version.h"

namespace {

// A standard descriptor that was closed at start would be handed to the
// next file opened, and the log file would receive the console's lines.
// /dev/null takes its number instead, opened the other way round, so that
// using it still fails as a closed descriptor does (EBADF).
void holdClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held =
        ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

// `ps` and /proc/PID/cmdline show the arguments' own memory for as long as
// the process lives: the passwords of connection strings in it (a --ledger
// value, as one argument or after "--ledger=") are overwritten with '*'
// once the parser has its copies. Every argument that reads as a
// connection string is treated so, whatever option it belongs to: masking
// one too many costs nothing. Only the secret's bytes: the rest keeps its
// place, so that the arguments stay where they were.
void hidePasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* text = argv[i];
    const std::string_view whole(text);
    if (whole.starts_with("--") && whole.find('=') != std::string_view::npos) {
      text += whole.find('=') + 1;
    }
    const std::string_view value(text);
    if (!conninfo::isConnectionString(value)) continue;
    for (const auto& [begin, end] : conninfo::secretSpans(value)) {
      for (std::size_t at = begin; at < end && at < value.size(); ++at) {
        text[at] = '*';
      }
    }
  }
}

// Every command a script runs holds three descriptors here (two pipes and
// its pidfd); a thousand of them at once need more than the common soft
// limit of 1024. The hard limit is what the administrator allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What every mode that runs scripts builds, in the order of their lives:
// the loop, the one Lua state on it and the scheduler, set up from the
// command line; then the watches that keep the process tidy.
struct Runtime {
  Runtime(const CommandLineOptions& options, CronJobs& jobs, Logger& logger)
      : runner(logger, loop),
        scheduler(jobs, runner, logger),
        // What commands leave behind when their parent ends comes to us
        // (as it would to PID 1 in a container): reaped here, so that no
        // zombie is left, and found here at a time limit or a stop.
        orphans(loop, SIGCHLD, [] { ChildProcess::reapOrphans(); }),
        reopen(loop, [&logger] {
          if (stopsignals::takeReopenRequest()) logger.reopenFile();
        }) {
    runner.setInsecureFiles(options.insecureFiles);
    if (options.stopTimeoutSeconds) {
      scheduler.setStopGrace(*options.stopTimeoutSeconds);
    }
    // The commands that scripts start run in sessions of their own, out of
    // reach of the terminal's Ctrl+C: a stop must come through the
    // program, so that it can end them.
    Scheduler::installSignalHandlers();
    proctree::becomeSubreaper();
    stopsignals::setAtOnce([this, &logger] { abandon(logger); });
  }
  ~Runtime() { stopsignals::setAtOnce(nullptr); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A third stop signal, on a thread of its own: the loop's may be stuck in
  // a C function. What the log and the ledger were given is kept; the
  // abandoned runs read as lost in the ledger, as after a crash.
  void abandon(Logger& logger) {
    logger.error("Stopping at once: " + std::to_string(runner.activeRuns()) +
                 " run(s) abandoned");
    {
      const std::lock_guard lock(recorderMutex);
      if (recorder != nullptr) recorder->flush();
    }
    logger.flush();
  }

  EventLoop loop;
  LuaRunner runner;
  Scheduler scheduler;
  SignalWatch orphans;
  // SIGUSR2 only wakes the loop; the file is reopened on the loop's turn.
  BeforeWait reopen;
  std::mutex recorderMutex;
  RunRecorder* recorder = nullptr;  // guarded by recorderMutex
};

// Shows a mode's recorder to a third stop signal while it lives.
class RecorderAtStop {
 public:
  RecorderAtStop(Runtime& runtime, std::optional<RunRecorder>& recorder)
      : runtime_(runtime) {
    const std::lock_guard lock(runtime_.recorderMutex);
    runtime_.recorder = recorder ? &*recorder : nullptr;
  }
  ~RecorderAtStop() {
    const std::lock_guard lock(runtime_.recorderMutex);
    runtime_.recorder = nullptr;
  }
  RecorderAtStop(const RecorderAtStop&) = delete;
  RecorderAtStop& operator=(const RecorderAtStop&) = delete;

 private:
  Runtime& runtime_;
};

// --run: the job runs as the scheduler would run it (its time limit, the
// stop grace), whatever its schedule and whether it is enabled.
int runSingleJob(CronJobs& jobs, Logger& logger,
                 const CommandLineOptions& options, Ledger* ledger) {
  const Job* job = jobs.findJob(options.runJob);
  if (job == nullptr) {
    logger.error("Unknown job '" + options.runJob + "'");
    return 1;
  }
  Runtime runtime(options, jobs, logger);
  std::optional<RunRecorder> recorder;
  if (ledger != nullptr) {
    recorder.emplace(*ledger, jobs, logger, runtime.loop);
    recorder->writeOnCallersThread();
    runtime.scheduler.addObserver(*recorder);
  }
  const RecorderAtStop atStop(runtime, recorder);
  const ScriptResult result = runtime.scheduler.runJob(*job);
  // Its attempts and its hook are written before the exit.
  if (recorder) recorder->flush();
  return result.success ? 0 : 1;
}

// The ledger of the modes that record; a ledger that cannot be opened
// throws, and the mode ends with its message.
std::unique_ptr<Ledger> openLedger(const CommandLineOptions& options,
                                   Logger& logger) {
  if (!options.useLedger) return nullptr;
  LedgerOptions ledgerOptions = ledgerOptionsFrom(options);
  ledgerOptions.version = kVersion;
  // A scheduler and --once run due jobs: one of them per ledger. --run
  // runs what it is told and records beside them.
  ledgerOptions.exclusive = options.runJob.empty();
  ledgerOptions.shortLived = !options.runJob.empty();
  ledgerOptions.warn = [&logger](const std::string& text) {
    logger.warn(text);
  };
  std::unique_ptr<Ledger> ledger =
      Ledger::open(ledgerOptions, Ledger::Access::ReadWrite);
  logger.debug("Run ledger: " + ledger->displayName());
  return ledger;
}

void printSettings(const CronJobs& jobs, const Logger& logger) {
  const std::optional<std::time_t> next = jobs.nextRun();
  console::printTable(
      {"Setting", "Value"},
      {{"Configuration", pathText(jobs.filePath())},
       // A file the logger could not use, or refused, is
       // not where the lines go.
       {"Log file",
        logger.fileOpen() ? pathText(logger.options().file) : "off"},
       {"Jobs", std::to_string(jobs.size())},
       {"Next run",
        next ? timeutil::formatDateTime(*next) : "no enabled jobs"}});
  std::cout.flush();
}

int runOnceMode(Scheduler& scheduler, Logger& logger) {
  const ExecutionReport report = scheduler.runOnce();
  if (report.executed == 0) {
    logger.info("No jobs are due right now");
    return 0;
  }
  logger.info("Executed " + std::to_string(report.executed) +
              " job(s): " + std::to_string(report.succeeded) + " succeeded, " +
              std::to_string(report.failed) + " failed");
  return report.failed == 0 ? 0 : 1;
}

// Every run recorded in the ledger, when there is one, and each due run
// claimed there before it starts.
void attachRecorder(std::optional<RunRecorder>& recorder, Ledger* ledger,
                    CronJobs& jobs, Logger& logger, EventLoop& loop,
                    Scheduler& scheduler, const CommandLineOptions& options) {
  if (ledger == nullptr) return;
  recorder.emplace(*ledger, jobs, logger, loop,
                   std::chrono::milliseconds(static_cast<std::int64_t>(
                       options.claimTimeoutSeconds * 1000.0)));
  scheduler.addObserver(*recorder);
  // A fleet goes on to due times a late pass passed over, as far back as
  // the claim window: older ones the fleet would refuse anyway.
  scheduler.setRunGate(
      *recorder, ledger->shared()
                     ? static_cast<std::time_t>(options.claimWindowSeconds)
                     : 0);
  recorder->startMaintenance(options.ledgerKeep);
}

// --http: the board the loop keeps, what the endpoint answers from it, and
// the server's thread, in the order of their lives.
struct StatusService {
  StatusService(const CommandLineOptions& options, Runtime& runtime,
                CronJobs& jobs, RunRecorder* recorder, Logger& logger)
      : board(runtime.loop, runtime.scheduler, jobs, recorder),
        endpoint(board,
                 recorder != nullptr
                     ? std::optional<LedgerOptions>(ledgerOptionsFrom(options))
                     : std::nullopt,
                 kVersion) {
    runtime.scheduler.addObserver(board);
    HttpServerOptions serverOptions;
    serverOptions.address = HttpAddress::parse(options.http);
    if (!options.httpTokenFile.empty()) {
      serverOptions.token =
          readTokenFile(options.httpTokenFile, options.insecureFiles);
    }
    server = std::make_unique<HttpServer>(std::move(serverOptions),
                                          [this](const HttpRequest& request) {
                                            return endpoint.handle(request);
                                          });
    logger.info("Serving metrics and status on " + server->url());
  }

  StatusBoard board;
  StatusEndpoint endpoint;
  std::unique_ptr<HttpServer> server;
};

// Scheduler mode: the loop, the reloads and the service manager's handshake.
int runSchedulerMode(const CommandLineOptions& options, CronJobs& jobs,
                     Logger& logger, Ledger* ledger) {
  raiseDescriptorLimit();
  Runtime runtime(options, jobs, logger);
  Scheduler& scheduler = runtime.scheduler;
  // Before the first load, so that a change in between is not missed.
  ServiceMode service(runtime.loop, jobs, logger, options.watch);
  jobs.load(static_cast<std::time_t>(timeutil::currentSeconds()));
  std::optional<RunRecorder> recorder;
  attachRecorder(recorder, ledger, jobs, logger, runtime.loop, scheduler,
                 options);
  const RecorderAtStop atStop(runtime, recorder);
  // At start and after every reload: missed runs of catch-up jobs.
  if (recorder) {
    scheduler.setJobsLoadedHook([&recorder](std::time_t now) {
      recorder->jobsLoaded(now, RunRecorder::Missed::CatchUp);
    });
  }
  std::optional<StatusService> status;
  if (!options.http.empty()) {
    status.emplace(options, runtime, jobs, recorder ? &*recorder : nullptr,
                   logger);
  }
  // Under JSON or the journal the console carries log lines only.
  if (!isMachineFormat(options.logFormat)) printSettings(jobs, logger);
  logger.info("Scheduler running, press Ctrl+C to stop");
  service.run(scheduler);
  return 0;
}

// The mode region: everything that may fail once the logger exists.
int runMode(const CommandLineOptions& options, Logger& logger) {
  CronJobs jobs(options.configPath, logger);
  jobs.setInsecureFiles(options.insecureFiles);
  if (!options.list && !options.validate && options.runJob.empty() &&
      !options.once) {
    const std::unique_ptr<Ledger> ledger = openLedger(options, logger);
    return runSchedulerMode(options, jobs, logger, ledger.get());
  }
  ReloadSummary loaded =
      jobs.load(static_cast<std::time_t>(timeutil::currentSeconds()));
  if (options.list) return listJobs(jobs, options);
  if (options.validate) {
    return validateJobs(jobs, std::move(loaded.problems), logger, options);
  }
  const std::unique_ptr<Ledger> ledger = openLedger(options, logger);
  if (!options.runJob.empty()) {
    return runSingleJob(jobs, logger, options, ledger.get());
  }

  raiseDescriptorLimit();
  Runtime runtime(options, jobs, logger);
  Scheduler& scheduler = runtime.scheduler;
  std::optional<RunRecorder> recorder;
  attachRecorder(recorder, ledger.get(), jobs, logger, runtime.loop, scheduler,
                 options);
  const RecorderAtStop atStop(runtime, recorder);
  if (recorder) {
    recorder->jobsLoaded(static_cast<std::time_t>(timeutil::currentSeconds()),
                         RunRecorder::Missed::Once);
    scheduler.jobsChanged();
  }
  return runOnceMode(scheduler, logger);
}

// The command line, and --next's start, which is checked with it. A usage
// error prints its message and the usage: false.
bool readCommandLine(int argc, char** argv, CommandLineOptions& options,
                     std::time_t& nextFrom) {
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    options = parseCommandLine(args);
    hidePasswords(argc, argv);
    if (options.useLedger && !conninfo::isConnectionString(options.ledger)) {
      if (const auto why = sqliteledger::whyNoRecord(options.ledger)) {
        throw std::invalid_argument("Invalid value for --ledger: " +
                                    options.ledger + " (" + *why + ")");
      }
    }
    // A program reading JSON or journal lines gets documents, not tables.
    if (isMachineFormat(options.logFormat) &&
        (options.list || options.validate)) {
      options.json = true;
    }
    if (options.next) {
      nextFrom =
          nextRunsStart(options.fromTime,
                        static_cast<std::time_t>(timeutil::currentSeconds()));
    }
    return true;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n\n" << helpText();
    return false;
  }
}

// Every mode that logs: the logger first, then the mode, whose failure is
// logged last.
int runLoggedMode(const CommandLineOptions& options) {
  // Declared before the logger, so that its last lines go to standard error
  // too, after a failure.
  std::optional<DocumentOutput> document;
  if (printsForMachines(options)) document.emplace();

  // Only what the command line chose; the rest are the logger's defaults.
  Logger::Options logOptions;
  logOptions.file = options.logFile;
  logOptions.consoleLevel = options.logLevel;
  logOptions.format = options.logFormat;
  Logger logger(std::move(logOptions));
  // Stray timer signals and SIGUSR2 end nothing, from here on.
  stopsignals::installQuietHandlers();
  // These read the ledger only, never the jobs file.
  if (options.history) return history::runHistoryMode(options, logger);
  if (options.hosts) return history::runHostsMode(options, logger);

  logger.info("Configuration: " + pathText(options.configPath));
  if (logger.fileOpen()) logger.info("Log file: " + pathText(options.logFile));

  int status = 1;
  std::optional<std::string> failure;
  try {
    status = runMode(options, logger);
  } catch (const std::exception& e) {
    // The store, runner and scheduler are gone by now; only the logger is
    // left to report.
    failure = e.what();
  }
  if (failure) {
    logger.error(*failure);
    if (!isMachineFormat(options.logFormat)) {
      logger.info("Copy jobs.example.json to jobs.json to get started");
    }
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardDescriptors();
  console::initialize();

  CommandLineOptions options;
  std::time_t nextFrom = 0;
  if (!readCommandLine(argc, argv, options, nextFrom)) return 2;

  console::setColorEnabled(options.color && console::colorEnabled());
  // A document or the lines of --next must be all there is on standard
  // output.
  if (!printsForMachines(options) && !options.json &&
      !isMachineFormat(options.logFormat)) {
    console::printBanner(kVersion);
  }

  if (options.help) {
    std::cout << helpText();
    return 0;
  }
  if (options.version) {
    std::cout << "tickwork " << kVersion << '\n';
    return 0;
  }
  // No jobs file and no log file: a question about an expression only.
  if (options.next) return printNextRuns(options, nextFrom);
  std::cout.flush();
  return runLoggedMode(options);
}
