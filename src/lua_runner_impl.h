// Internals shared by the runner (lua_runner.cpp) and the script commands
// that wait (lua_commands.cpp): runs, their waits, and child processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lua.hpp>

#include "child_process.h"
#include "event_loop.h"
#include "logger.h"
#include "lua_allocator.h"
#include "lua_output.h"
#include "lua_runner.h"
#include "run_alarm.h"
#include "script_cache.h"
#include "time_util.h"

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

/// The variable that tells a command's descendants apart by run.
inline constexpr const char* kRunMarkVariable = "TICKWORK_RUN";

/// What a suspended run waits for.
enum class WaitKind { None, Sleep, Child, Fd, End };

/// Reads a command's output and logs it line by line with the job's prefix.
struct OutputPump {
  int fd = -1;  // non-blocking read end; -1 once at its end
  LogLevel level = LogLevel::Info;
  std::string prefix;   // "[job] "
  std::string job;      // named in the console's JSON lines
  std::string partial;  // text after the last line break
  std::unique_ptr<FdWatch> watch;

  /// Reads what is there now; logs whole lines. False once at its end.
  bool readAvailable(Logger& logger);
  void finish(Logger& logger);
};

struct Child {
  std::uint64_t id = 0;
  LuaRunner::RunId owner = 0;      // the run that started it; 0 once it ended
  LuaRunner::RunId startedBy = 0;  // the same, kept after the run ended
  ChildProcess process;
  std::unique_ptr<FdWatch> exitWatch;
  std::vector<std::unique_ptr<OutputPump>> pumps;
  std::optional<int> status;    // wait status once reaped
  LuaRunner::RunId waiter = 0;  // a run suspended until it ends
  bool claimed = false;  // its status is still wanted (os.execute, a pipe)
  bool piped = false;    // started by io.popen: the pipe file claims it
  bool ending = false;   // SIGTERM sent; SIGKILL follows
  bool killed = false;   // SIGKILL sent
  std::unique_ptr<LoopTimer> killTimer;

  explicit Child(ChildProcess started) : process(std::move(started)) {}
};

struct Run {
  LuaRunner::RunId id = 0;
  std::string jobName;
  lua_State* thread = nullptr;
  int threadRef = LUA_NOREF;
  int cronRef = LUA_NOREF;   // this run's `cron` while it is switched out
  int printRef = LUA_NOREF;  // and its `print`
  RunOutput output;          // io.write's lines waiting for their end
  std::chrono::steady_clock::time_point start;
  std::int64_t deadlineNs = kNoDeadline;  // the time limit, steady clock
  double timeoutSeconds = 0.0;
  std::shared_ptr<const CommandEnvironment> env;  // for its commands, getenv
  std::filesystem::path cwd;                      // its commands' folder
  const std::string* scriptFolder = nullptr;      // where require looks first
  LuaRunner::Done done;

  WaitKind wait = WaitKind::None;
  std::unique_ptr<LoopTimer> timer;       // cron.sleep
  std::unique_ptr<LoopTimer> limitTimer;  // ends it at its deadline
  std::unique_ptr<FdWatch> fdWatch;       // a pipe's readiness
  int waitStatus = 0;  // a child's wait status for the resume

  // coroutine.running gave the script its coroutine, which it may keep:
  // the coroutine is then never handed to another run.
  bool threadShown = false;
  bool closing = false;  // its coroutine is being closed
  std::int64_t closeDeadlineNs = kNoDeadline;
  // Why it must end, once known: a time limit or a stop.
  std::optional<RunOutcome> ending;
  std::string endMessage;

  /// Empties the record for another run as a new one would be, keeping
  /// the strings' buffers: cheaper than assigning Run(). Every member
  /// above is reset here.
  void reset() {
    id = 0;
    jobName.clear();
    thread = nullptr;
    threadRef = LUA_NOREF;
    cronRef = LUA_NOREF;
    printRef = LUA_NOREF;
    output.partial[0].clear();
    output.partial[1].clear();
    output.outputRef = LUA_NOREF;
    start = {};
    deadlineNs = kNoDeadline;
    timeoutSeconds = 0.0;
    env.reset();
    cwd.clear();
    scriptFolder = nullptr;
    done = nullptr;
    wait = WaitKind::None;
    timer.reset();
    limitTimer.reset();
    fdWatch.reset();
    waitStatus = 0;
    threadShown = false;
    closing = false;
    closeDeadlineNs = kNoDeadline;
    ending.reset();
    endMessage.clear();
  }
};

struct LuaRunner::Impl {
  Impl(Logger& logger, EventLoop& loop, std::unique_ptr<EventLoop> ownLoop);
  ~Impl();

  // Runs.
  /// `chunkCached`: pushChunk only pushes a compiled chunk (no allocation).
  RunId start(std::string_view jobName, const RunLimits& limits, Done done,
              const std::function<bool(std::string&)>& pushChunk,
              bool chunkCached = false);
  // A hook run's failure, for the run that start() makes next.
  std::shared_ptr<const RunFailure> nextFailure;
  // The folder of the script that start() runs next, from the cache.
  const std::string* nextFolder = nullptr;
  /// Undoes what an earlier run may have left that would break the next.
  void clearLeftovers();
  /// Gives `run` its deadline: the loop ends it there while it waits.
  void armTimeLimit(Run& run, double timeoutSeconds);
  /// `bound`: the run's cron and print are the globals already (its start
  /// set them).
  void resume(Run& run, bool bound = false);
  void finish(Run& run, ScriptResult result);
  void endRun(Run& run, RunOutcome outcome, std::string message);
  /// Closes the run's coroutine: its pending __close handlers run, within a
  /// budget of their own.
  void closeThread(Run& run);
  /// The run executing now, when `L` is its own coroutine and may yield to
  /// the loop; null when the caller must block instead.
  Run* yieldableRun(lua_State* L);
  bool isRunThread(lua_State* thread) const;
  /// Why `run` must end now; nullopt while it may go on.
  std::optional<RunOutcome> mustEnd(Run& run, std::string& message);
  void setEnding(Run& run, RunOutcome outcome);
  /// The latest instant (steady ns) `run` may still go on, for a wait.
  std::int64_t effectiveDeadline(const Run& run) const;

  // Waits outside the loop: blocks on `fd` (if not -1) for `events` while
  // draining every command's output, until ready (true), `untilNs` (true)
  // or the current run must end (false, with the reason in the run).
  bool blockingWait(int fd, short events, std::int64_t untilNs);

  // Children.
  Child* spawn(const std::string& command, const ChildProcess::Stdio& stdio,
               const std::vector<std::pair<int, LogLevel>>& pumps);
  Child* findChild(std::uint64_t id);
  void childExited(Child& child);
  void endChild(Child& child);
  void forgetChildIfDone(std::uint64_t id);

  // Descendants of commands. Those in a session of their own escape a
  // signal to the command's group, and those whose parent ended are ours
  // (a subreaper's) or init's: each command carries its run's mark in its
  // environment, which they inherit.
  /// The value of kRunMarkVariable in the commands of run `id`.
  std::string runMark(RunId id) const;
  /// Sends `signal` to every descendant of run `id`'s live commands and to
  /// every orphan carrying its mark, with their descendants. With `id` 0:
  /// to the orphans of every run of this runner.
  void signalDescendants(RunId id, int signal);
  /// SIGTERM to what run `id` left behind now, SIGKILL a little later.
  void endDescendants(RunId id);
  std::map<RunId, std::unique_ptr<LoopTimer>> descendantKills;

  Logger& logger;
  EventLoop& loop;
  std::unique_ptr<EventLoop> ownLoop;  // when the runner made its own
  LuaAllocator allocator;              // outlives L, closed in ~Impl
  lua_State* L = nullptr;
  int prepareRef = LUA_NOREF;  // the closure that prepares a run
  int osKeyRef = LUA_NOREF;    // the string "os", kept alive
  // Each job's maker of its cron table, by job name (registry references):
  // found without making the name a Lua string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> makers;
  // The same by the callers' job slots (RunLimits::jobSlot), up to
  // kMakerSlots: a pass over many jobs walks them in order.
  struct MakerSlot {
    std::string name;
    int ref = LUA_NOREF;
  };
  std::vector<MakerSlot> makerSlots;
  static constexpr std::size_t kMakerSlots = std::size_t{1} << 20;
  /// The job's maker (LUA_NOREF when it has none yet).
  int findMaker(std::string_view jobName, std::size_t jobSlot);
  void keepMaker(std::string_view jobName, std::size_t jobSlot, int ref);

  std::unordered_map<RunId, std::unique_ptr<Run>> runs;
  // Coroutines of runs that ended well, each with its registry reference,
  // for the next runs: a new coroutine costs allocations, and collecting
  // them later more. At most kIdleThreads.
  struct IdleThread {
    lua_State* thread;
    int ref;
  };
  std::vector<IdleThread> idleThreads;
  static constexpr std::size_t kIdleThreads = 64;
  // Records of ended runs, emptied, with their map nodes: a run then costs
  // no allocation of its own. At most kIdleThreads.
  std::vector<decltype(runs)::node_type> idleRuns;
  std::atomic<std::size_t> runCount{0};  // runs.size(), for other threads
  RunId nextRunId = 1;
  Run* current = nullptr;   // the run executing Lua code now
  std::string lastJobName;  // for code that runs outside any run (__gc)
  std::map<std::uint64_t, std::unique_ptr<Child>> children;
  std::uint64_t nextChildId = 1;

  std::int64_t stopStartNs = 0;  // 0: no stop yet
  // Read by the stop signal handlers too.
  std::atomic<std::int64_t> stopGraceNs{static_cast<std::int64_t>(
      kDefaultStopGraceSeconds * timeutil::kNanosPerSecond)};
  bool cutAll = false;
  std::unique_ptr<LoopTimer> stopTimer;
  bool localeChanged = false;
  bool insecureFiles = false;  // run scripts others could have changed
  RunAlarm alarm;              // for plain Lua past its deadline
  // cron.timestamp of a run whose caller read no wall clock for it.
  timeutil::WallFromSteady wallClock;

  ScriptCache scripts;
};

/// The Lua threads executing now, for the signal handlers: the run's own
/// coroutine, and the coroutine of the script's that it resumed last.
extern std::atomic<lua_State*> g_executingRun;
extern std::atomic<lua_State*> g_executingCoroutine;

/// Marks `thread` as executing in `slot` for as long as it lives. Only the
/// loop's thread writes the slots, so a load and a store do: no locked
/// exchange on every resume.
class Executing {
 public:
  Executing(std::atomic<lua_State*>& slot, lua_State* thread)
      : slot_(slot), previous_(slot.load(std::memory_order_relaxed)) {
    slot_.store(thread, std::memory_order_release);
  }
  ~Executing() { slot_.store(previous_, std::memory_order_release); }
  Executing(const Executing&) = delete;
  Executing& operator=(const Executing&) = delete;

 private:
  std::atomic<lua_State*>& slot_;
  lua_State* previous_;
};

/// Makes the standard libraries what a run sees (coroutine, os). Called
/// once, protected, on the main thread.
void adjustLibraries(lua_State* L);

/// The runner of any thread of its state (kept in the extra space).
LuaRunner::Impl& runnerOf(lua_State* L);

/// Installs os.execute, io.popen and cron.sleep's function (left in the
/// registry under kSleepKey). Called once, protected, on the main thread.
void installCommands(lua_State* L);
extern const char* const kSleepKey;

double secondsSince(std::chrono::steady_clock::time_point start);
