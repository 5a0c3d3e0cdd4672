// The Lua runner: the one state, runs as coroutines, their limits and the stop.
#include "lua_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "logger.h"
#include "lua_bindings.h"
#include "lua_runner_impl.h"
#include "script_cache.h"
#include "stop_signals.h"
#include "text.h"
#include "time_util.h"

// This file links the C++-built Lua: a Lua error is a C++ throw of Lua's own
// type, so it unwinds through our frames and runs their destructors. The C
// functions below therefore catch only std::exception (never `...`, which
// would swallow Lua's error) and re-raise it as a Lua error once the catch
// block is left.
//
// Runs are coroutines of the one state. Only one runs at a time, on the
// loop's thread: a run executes until it finishes or yields to wait, and
// `current` names it meanwhile. Every Lua call that may allocate outside a
// coroutine goes through lua_pcall, so that running out of memory fails a
// run instead of reaching Lua's panic handler. A run's `cron` and `print`
// live in the globals only while it executes; `resume` puts them in and
// takes them back out, so a run that replaces them affects only itself.

namespace {

// Instructions between two checks of a run's deadline: a check reads the
// clock (about 20 ns), a thousand instructions take a few microseconds.
constexpr int kHookInstructions = 1000;
// __close handlers of a run that is ended still get this long.
constexpr std::int64_t kCloseBudgetNs = timeutil::kNanosPerSecond;

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

int toTextProtected(lua_State* L) {
  luaL_tolstring(L, 1, nullptr);  // [value, text]
  return 1;
}

// Takes the error value off the top of the stack as text. A non-string is
// converted inside a protected call, so a failing __tostring cannot raise
// an error where nothing would catch it.
std::string popErrorMessage(lua_State* L) {
  std::string text = "unknown Lua error";
  std::size_t length = 0;
  if (lua_type(L, -1) == LUA_TSTRING) {
    const char* message = lua_tolstring(L, -1, &length);
    text.assign(message, length);
  } else {
    lua_pushcfunction(L, toTextProtected);  // [..., error, toText]
    lua_pushvalue(L, -2);                   // [..., error, toText, error]
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) {  // [..., error, text or failure]
      const char* message = lua_tolstring(L, -1, &length);
      text.assign(message, length);
    }
    lua_pop(L, 1);  // [..., error]
  }
  lua_pop(L, 1);  // [...]
  return text;
}

// Compiles `code` onto L's stack as Lua's own loader would, in text mode
// only: precompiled bytecode is refused as a load error. On failure the
// message is in `error` and on the stack.
bool loadText(lua_State* L, std::string_view code, const char* chunkName,
              std::string& error) {
  if (luaL_loadbufferx(L, code.data(), code.size(), chunkName, "t") ==
      LUA_OK) {  // [..., chunk]
    return true;
  }
  const char* message = lua_tostring(L, -1);  // [..., message]
  error = message != nullptr ? message : "unknown error";
  return false;
}

// A run's failure for a script file that could not be had.
std::string readFailure(const ScriptFile& file, const std::string& path) {
  switch (file.problem) {
    case ScriptFile::Problem::Untrusted:
      return file.trustProblem;
    case ScriptFile::Problem::CannotRead:
      // The cause is named: a permission problem must not pass for a
      // missing file, nor the other way round.
      return "Failed to read script: " + path +
             (file.error != 0 ? ": " + std::string(std::strerror(file.error))
                              : std::string());
    case ScriptFile::Problem::CannotOpen:
      return "Cannot open script: " + path +
             (file.error != 0 ? ": " + std::string(std::strerror(file.error))
                              : std::string());
    case ScriptFile::Problem::NotRegular:
      // A directory opens; it is reading it that fails.
      if (S_ISDIR(file.info.st_mode)) return "Failed to read script: " + path;
      break;
    default:
      break;
  }
  return "Cannot open script: " + path;
}

// Called protected with [thread, text]: the thread's traceback below text.
int tracebackOf(lua_State* L) {
  lua_State* thread = lua_tothread(L, 1);
  luaL_traceback(L, thread, lua_tostring(L, 2), 0);  // [thread, text, tb]
  return 1;
}

// The failure text of a run whose coroutine raised an error (its value on
// top of the thread's stack), or that yielded where it may not: the
// message, then the coroutine's stack as Lua's message handler shows it.
std::string describeFailure(lua_State* L, lua_State* thread, int status,
                            const char* yieldMessage) {
  if (status != LUA_ERRRUN && status != LUA_YIELD) {
    lua_xmove(thread, L, 1);  // [..., error]
    return popErrorMessage(L);
  }
  std::string text = "(non-string error)";
  if (yieldMessage != nullptr) {
    text = yieldMessage;
  } else {
    const int type = lua_type(thread, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
      std::size_t length = 0;
      const char* message = lua_tolstring(thread, -1, &length);
      text.assign(message, length);
    }
  }
  lua_pushcfunction(L, tracebackOf);  // [..., tracebackOf]
  lua_pushthread(thread);
  lua_xmove(thread, L, 1);                       // [..., tbOf, thread]
  lua_pushlstring(L, text.data(), text.size());  // [..., tbOf, thr, text]
  std::string result = text;
  if (lua_pcall(L, 2, 1, 0) == LUA_OK) {  // [..., traceback]
    std::size_t length = 0;
    const char* traceback = lua_tolstring(L, -1, &length);
    result.assign(traceback, length);
  }
  lua_pop(L, 1);  // [...]
  return result;
}

// A run is not hooked while it may go on: the count hook would slow plain
// Lua down (1.3 times on a sort) and show in debug.gethook. When a run
// must end (its deadline, the end of a stop's grace, a second stop signal)
// the alarm or the stop signal handler puts the hook on the threads
// executing then; a coroutine copies its creator's hook when it is made.
// The hook ends the run, or takes itself off again when it came for
// nothing (the alarm of a run that has since given way to another).

// A script's own debug hook: the debug library's C function, the same for
// every thread, which calls the script's Lua function. It is kept, with
// the deadline check chained to it.
std::atomic<lua_Hook> g_scriptHook{nullptr};

void deadlineHook(lua_State* L, lua_Debug* ar);

// The chained hooks: with the count events the script asked for itself,
// and with count events added for the check alone.
void chainedCountHook(lua_State* L, lua_Debug* ar) {
  if (ar->event == LUA_HOOKCOUNT) deadlineHook(L, ar);
  if (lua_Hook hook = g_scriptHook.load()) hook(L, ar);
}

void chainedHook(lua_State* L, lua_Debug* ar) {
  if (ar->event == LUA_HOOKCOUNT) {
    deadlineHook(L, ar);
  } else if (lua_Hook hook = g_scriptHook.load()) {
    hook(L, ar);
  }
}

// Async-signal-safe: only reads and sets the thread's hook.
// Setting the hook again each time also resets its count: a signal that
// lands inside Lua's own count decrement can leave the count past zero,
// where it never fires, and the alarm repeats until the run has ended.
void setDeadlineHook(lua_State* thread) noexcept {
  const lua_Hook hook = lua_gethook(thread);
  if (hook == chainedCountHook) return;  // the script's count stays its own
  if (hook == chainedHook) {
    lua_sethook(thread, chainedHook, lua_gethookmask(thread), 1);
    return;
  }
  if (hook == nullptr || hook == deadlineHook) {
    lua_sethook(thread, deadlineHook, LUA_MASKCOUNT, kHookInstructions);
    return;
  }
  g_scriptHook.store(hook);
  const int mask = lua_gethookmask(thread);
  if ((mask & LUA_MASKCOUNT) != 0) {
    lua_sethook(thread, chainedCountHook, mask, lua_gethookcount(thread));
  } else {
    // Every instruction: count events that fall inside the script's own
    // hook function are dropped (hooks do not nest), and with an even
    // count a loop that fires a line hook each turn could drop all of them.
    lua_sethook(thread, chainedHook, mask | LUA_MASKCOUNT, 1);
  }
}

// Gives the thread back the hook it had before setDeadlineHook.
void clearDeadlineHook(lua_State* thread) {
  const lua_Hook hook = lua_gethook(thread);
  const int mask = lua_gethookmask(thread);
  if (hook == deadlineHook) {
    lua_sethook(thread, nullptr, 0, 0);
  } else if (hook == chainedCountHook) {
    lua_sethook(thread, g_scriptHook.load(), mask, lua_gethookcount(thread));
  } else if (hook == chainedHook) {
    lua_sethook(thread, g_scriptHook.load(), mask & ~LUA_MASKCOUNT, 0);
  }
}

// Ends the run at its deadline or at a stop. Where the run's own coroutine
// may yield, it yields to the loop, which closes the coroutine: no pcall in
// the script can catch that. Elsewhere (a coroutine the script made, a C
// boundary) it raises an error, and the check repeats until the run is
// back where it can be ended.
void deadlineHook(lua_State* L, lua_Debug*) {
  LuaRunner::Impl& runner = runnerOf(L);
  Run* run = runner.current;
  std::string message;
  if (run == nullptr || !runner.mustEnd(*run, message)) {
    clearDeadlineHook(L);
    return;
  }
  if (!run->closing && L == run->thread && lua_isyieldable(L)) {
    run->wait = WaitKind::End;
    lua_yield(L, 0);
    return;
  }
  luaL_error(L, "%s", message.c_str());
}

// The threads executing now: the run's own coroutine, and the coroutine of
// the script's that it resumed last.
void hookExecutingThreads() noexcept {
  if (lua_State* thread = g_executingRun.load()) setDeadlineHook(thread);
  if (lua_State* thread = g_executingCoroutine.load()) setDeadlineHook(thread);
}

// The runner whose alarm a stop signal sets.
std::atomic<LuaRunner::Impl*> g_signalRunner{nullptr};

// A stop signal, in its handler: a second one cuts short at once; the first
// sets the alarm for the end of the grace, in case plain Lua is still
// executing then and the loop cannot end it.
void onStopSignal() noexcept {
  if (stopsignals::count() >= 2) {
    hookExecutingThreads();
    return;
  }
  LuaRunner::Impl* runner = g_signalRunner.load();
  if (runner == nullptr || g_executingRun.load() == nullptr) return;
  const std::int64_t first = stopsignals::firstAtNs();
  const std::int64_t grace = runner->stopGraceNs.load();
  if (grace >= kNoDeadline - first) return;
  const std::int64_t armed = runner->alarm.armedAt();
  if (armed == 0 || first + grace < armed) runner->alarm.arm(first + grace);
}

// Arms the alarm at `deadlineNs`, if there is one, while Lua executes; a
// stop signal may arm it meanwhile too.
class Alarmed {
 public:
  Alarmed(RunAlarm& alarm, std::int64_t deadlineNs) : alarm_(alarm) {
    if (deadlineNs != kNoDeadline) alarm_.arm(deadlineNs);
  }
  ~Alarmed() { alarm_.disarm(); }
  Alarmed(const Alarmed&) = delete;
  Alarmed& operator=(const Alarmed&) = delete;

 private:
  RunAlarm& alarm_;
};

int prepareRun(lua_State* L);

int openLibrariesProtected(lua_State* L) {
  luaL_openlibs(L);
  installCommands(L);
  installOutputCapture(L);
  adjustLibraries(L);
  // prepareRun, as a closure over what bindRun needs.
  lua_pushcclosure(L, prepareRun, pushBindingUpvalues(L));
  runnerOf(L).prepareRef = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushliteral(L, "os");
  runnerOf(L).osKeyRef = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

std::atomic<lua_State*> g_executingRun{nullptr};
std::atomic<lua_State*> g_executingCoroutine{nullptr};

LuaRunner::Impl& runnerOf(lua_State* L) {
  return **static_cast<LuaRunner::Impl**>(lua_getextraspace(L));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

LuaRunner::Impl::Impl(Logger& logger_, EventLoop& loop_,
                      std::unique_ptr<EventLoop> ownLoop_)
    : logger(logger_),
      loop(loop_),
      ownLoop(std::move(ownLoop_)),
      alarm(hookExecutingThreads) {
  L = allocator.newState();
  if (L == nullptr) throw std::runtime_error("Failed to create a Lua state");
  // Every thread copies the main thread's extra space, so every coroutine
  // finds its runner here.
  *static_cast<Impl**>(lua_getextraspace(L)) = this;
  g_signalRunner.store(this);
  stopsignals::setInterruptHook(onStopSignal);
  lua_pushcfunction(L, openLibrariesProtected);  // [open]
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {         // [message]
    lua_close(L);
    throw std::runtime_error("Failed to create a Lua state");
  }
}

LuaRunner::Impl::~Impl() {
  Impl* self = this;
  g_signalRunner.compare_exchange_strong(self, nullptr);
  // Runs still going when the program ends are closed like cut-short runs,
  // quietly: nobody is left to be told.
  while (!runs.empty()) {
    Run& run = *runs.begin()->second;
    run.done = nullptr;
    endRun(run, RunOutcome::CutShort, "cut short at a stop");
  }
  stopTimer.reset();
  descendantKills.clear();
  // Commands still running are ended at once, and whatever any of them
  // left behind, in a session of its own or not; none is left behind.
  signalDescendants(0, SIGKILL);
  for (auto& [id, child] : children) {
    child->exitWatch.reset();
    child->killTimer.reset();
    for (auto& pump : child->pumps) pump->watch.reset();
    if (!child->process.reaped()) {
      child->process.signalGroup(SIGKILL);
      child->process.reap();
    }
    for (auto& pump : child->pumps) closeFd(pump->fd);
  }
  children.clear();
  // Those that were still forking a moment ago.
  signalDescendants(0, SIGKILL);
  lua_close(L);
}

std::optional<RunOutcome> LuaRunner::Impl::mustEnd(Run& run,
                                                   std::string& message) {
  if (run.closing) {
    // Its __close handlers get a budget of their own.
    if (stopsignals::steadyNowNs() < run.closeDeadlineNs) return std::nullopt;
    message = run.ending ? run.endMessage : "cut short at a stop";
    return run.ending.value_or(RunOutcome::CutShort);
  }
  if (run.ending) {
    message = run.endMessage;
    return run.ending;
  }
  const int signals = stopsignals::count();
  const bool stopping = stopStartNs != 0 || signals > 0;
  if (cutAll || signals >= 2) {
    run.ending = RunOutcome::CutShort;
  } else if (run.deadlineNs != kNoDeadline || stopping) {
    const std::int64_t now = stopsignals::steadyNowNs();
    if (now >= run.deadlineNs) {
      run.ending = RunOutcome::TimedOut;
    } else if (stopping && now >= effectiveDeadline(run)) {
      run.ending = RunOutcome::CutShort;
    }
  }
  if (!run.ending) return std::nullopt;
  setEnding(run, *run.ending);
  message = run.endMessage;
  return run.ending;
}

void LuaRunner::Impl::setEnding(Run& run, RunOutcome outcome) {
  run.ending = outcome;
  run.endMessage =
      outcome == RunOutcome::TimedOut
          ? "time limit of " + secondsText(run.timeoutSeconds) + " s exceeded"
          : "cut short at a stop";
}

std::int64_t LuaRunner::Impl::effectiveDeadline(const Run& run) const {
  std::int64_t deadline = run.deadlineNs;
  std::int64_t stop = stopStartNs;
  const std::int64_t signalled = stopsignals::firstAtNs();
  if (signalled != 0 && (stop == 0 || signalled < stop)) stop = signalled;
  if (stop != 0) {
    const std::int64_t end =
        stopGraceNs > kNoDeadline - stop ? kNoDeadline : stop + stopGraceNs;
    if (end < deadline) deadline = end;
  }
  if (run.closing) deadline = run.closeDeadlineNs;
  return deadline;
}

bool LuaRunner::Impl::isRunThread(lua_State* thread) const {
  for (const auto& [id, run] : runs) {
    if (run->thread == thread) return true;
  }
  return false;
}

Run* LuaRunner::Impl::yieldableRun(lua_State* thread) {
  Run* run = current;
  if (run == nullptr || run->closing || thread != run->thread ||
      !lua_isyieldable(thread)) {
    return nullptr;
  }
  return run;
}

namespace {

// The data of a run's start, handed to the protected part through a
// light userdata.
struct StartData {
  const std::function<bool(std::string&)>* pushChunk;
  const RunFailure* failure = nullptr;  // a hook run's cron.failure
  std::string error;
  // An idle coroutine to run in, or null for a new one; then the run's.
  lua_State* thread = nullptr;
  int threadRef = LUA_NOREF;
  int makerRef = LUA_NOREF;  // the job's maker; made when there is none
  bool ready = false;        // the run's coroutine holds its chunk
};

// Sets cron.failure in the cron table at `cronIndex` from `failure`.
void pushFailure(lua_State* L, const RunFailure& failure, int cronIndex) {
  lua_createtable(L, 0, 6);  // [..., failure]
  lua_pushlstring(L, failure.job.data(), failure.job.size());
  lua_setfield(L, -2, "job");
  lua_pushinteger(L, static_cast<lua_Integer>(failure.due));
  lua_setfield(L, -2, "due");
  lua_pushnumber(L, failure.startedSeconds);
  lua_setfield(L, -2, "started");
  lua_pushlstring(L, failure.outcome.data(), failure.outcome.size());
  lua_setfield(L, -2, "outcome");
  lua_pushlstring(L, failure.error.data(), failure.error.size());
  lua_setfield(L, -2, "error");
  lua_pushinteger(L, static_cast<lua_Integer>(failure.attempts));
  lua_setfield(L, -2, "attempts");
  lua_setfield(L, cronIndex, "failure");  // [...]
}

// Called protected with [name, logger, stamp, data]. Everything of a new
// run that allocates: its bindings, its coroutine with the chunk on it, and
// the reference that keeps the coroutine (unless it runs in an idle one).
// The bindings become the globals here, as switchIn would make them, which
// saves the first resume a protected call; they get references of their
// own only if the run is switched out (most runs end first).
int prepareRun(lua_State* L) {
  auto* data = static_cast<StartData*>(lua_touserdata(L, 4));
  lua_settop(L, 3);  // [name, logger, stamp]
  const bool made = data->thread == nullptr;
  // [n, l, s, thread] when made
  lua_State* thread = made ? lua_newthread(L) : data->thread;
  if (!(*data->pushChunk)(data->error)) {  // [..., chunk or error]
    lua_pushnil(L);                        // marks the failure
    return 1;
  }
  lua_xmove(L, thread, 1);  // [n, l, s(, thread)]
  data->ready = true;
  if (made) {
    data->thread = thread;
    data->threadRef = luaL_ref(L, LUA_REGISTRYINDEX);  // [n, l, s]
  }
  data->makerRef = bindRun(L, data->makerRef);  // [n, l, s, cron]
  if (data->failure != nullptr) pushFailure(L, *data->failure, 4);
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace

void LuaRunner::Impl::clearLeftovers() {
  // What a script may have left behind that would break the next run: a
  // hook on the main thread (new threads inherit it), a stopped collector,
  // a locale that writes numbers with a comma.
  lua_sethook(L, nullptr, 0, 0);
  if (!lua_gc(L, LUA_GCISRUNNING)) lua_gc(L, LUA_GCRESTART);
  if (localeChanged) {
    std::setlocale(LC_NUMERIC, "C");
    localeChanged = false;
  }
}

LuaRunner::RunId LuaRunner::Impl::start(
    std::string_view jobName, const RunLimits& limits, Done done,
    const std::function<bool(std::string&)>& pushChunk, bool chunkCached) {
  const auto started = std::chrono::steady_clock::now();
  clearLeftovers();
  // Taken here, so that it is never left for another run.
  const std::shared_ptr<const RunFailure> hookFailure = std::move(nextFailure);
  nextFailure.reset();
  const timeutil::TimePoint wallStart =
      limits.wallStart == timeutil::TimePoint() ? wallClock.at(started)
                                                : limits.wallStart;
  const std::int64_t stamp = std::chrono::floor<std::chrono::seconds>(wallStart)
                                 .time_since_epoch()
                                 .count();
  StartData data;
  data.pushChunk = &pushChunk;
  data.failure = hookFailure.get();
  data.makerRef = findMaker(jobName, limits.jobSlot);
  const int knownMaker = data.makerRef;
  lua_settop(L, 0);
  ScriptResult failure;
  int status = LUA_OK;
  // Most runs need no allocation but their cron table: an idle coroutine,
  // a cached chunk, a job seen before, and globals and os without a
  // metatable. Their maker is then the one protected call.
  if (chunkCached && data.failure == nullptr && !idleThreads.empty() &&
      data.makerRef != LUA_NOREF &&
      bindPlainRun(L, data.makerRef, stamp, osKeyRef)) {  // [maker, args...]
    status = lua_pcall(L, 3, 0, 0);                       // [] or [message]
    if (status == LUA_OK) {
      const IdleThread idle = idleThreads.back();
      idleThreads.pop_back();
      lua_sethook(idle.thread, nullptr, 0, 0);  // as in prepareRun's case
      data.thread = idle.thread;
      data.threadRef = idle.ref;
      pushChunk(data.error);         // [chunk]
      lua_xmove(L, idle.thread, 1);  // []
      data.ready = true;
    } else {
      failure.errorMessage = popErrorMessage(L);
    }
  } else {
    if (!idleThreads.empty()) {
      const IdleThread idle = idleThreads.back();
      idleThreads.pop_back();
      // As a new coroutine would be: with the main thread's hook, which
      // clearLeftovers took off.
      lua_sethook(idle.thread, nullptr, 0, 0);
      data.thread = idle.thread;
      data.threadRef = idle.ref;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, prepareRef);       // [prepare]
    lua_pushlstring(L, jobName.data(), jobName.size());  // [prepare, name]
    lua_pushlightuserdata(L, &logger);
    lua_pushinteger(L, static_cast<lua_Integer>(stamp));
    lua_pushlightuserdata(L, &data);  // [prepare, name, logger, stamp, data]
    status = lua_pcall(L, 4, 1, 0);   // [ok] or [message]
    if (status != LUA_OK) {
      failure.errorMessage = popErrorMessage(L);
    } else if (!lua_toboolean(L, -1)) {
      failure.errorMessage = data.error;
    }
    if (knownMaker == LUA_NOREF && data.makerRef != LUA_NOREF) {
      keepMaker(jobName, limits.jobSlot, data.makerRef);
    }
  }
  const std::string* folder = std::exchange(nextFolder, nullptr);
  lua_settop(L, 0);
  if (status != LUA_OK || !data.ready) {
    // An idle coroutine taken for it goes back, as it was.
    if (data.thread != nullptr && data.threadRef != LUA_NOREF) {
      lua_settop(data.thread, 0);
      idleThreads.push_back({data.thread, data.threadRef});
    }
    failure.duration = secondsSince(started);
    if (done) done(failure);
    return 0;
  }

  const RunId id = nextRunId++;
  Run* made = nullptr;
  if (idleRuns.empty()) {
    made = runs.emplace(id, std::make_unique<Run>()).first->second.get();
  } else {
    auto node = std::move(idleRuns.back());
    idleRuns.pop_back();
    node.key() = id;
    made = node.mapped().get();
    runs.insert(std::move(node));
  }
  runCount.store(runs.size(), std::memory_order_relaxed);
  Run& run = *made;
  run.id = id;
  run.jobName.assign(jobName);
  run.thread = data.thread;
  run.threadRef = data.threadRef;
  run.start = started;
  run.scriptFolder = folder;
  run.env = limits.env;
  if (!limits.cwd.empty()) run.cwd = limits.cwd;
  run.done = std::move(done);
  if (limits.timeoutSeconds) armTimeLimit(run, *limits.timeoutSeconds);
  resume(run, true);
  return id;
}

int LuaRunner::Impl::findMaker(std::string_view jobName, std::size_t jobSlot) {
  if (jobSlot < makerSlots.size()) {
    MakerSlot& slot = makerSlots[jobSlot];
    if (slot.ref != LUA_NOREF && slot.name == jobName) return slot.ref;
  }
  const auto found = makers.find(jobName);
  if (found == makers.end()) return LUA_NOREF;
  // The job moved to this slot (a reload), or is seen here first.
  if (jobSlot < kMakerSlots) keepMaker(jobName, jobSlot, found->second);
  return found->second;
}

void LuaRunner::Impl::keepMaker(std::string_view jobName, std::size_t jobSlot,
                                int ref) {
  makers.try_emplace(std::string(jobName), ref);
  if (jobSlot >= kMakerSlots) return;
  if (jobSlot >= makerSlots.size()) makerSlots.resize(jobSlot + 1);
  makerSlots[jobSlot] = {std::string(jobName), ref};
}

void LuaRunner::Impl::armTimeLimit(Run& run, double timeoutSeconds) {
  run.timeoutSeconds = timeoutSeconds;
  const double ns =
      timeoutSeconds * static_cast<double>(timeutil::kNanosPerSecond);
  const std::int64_t now = stopsignals::steadyNowNs();
  if (ns >= static_cast<double>(kNoDeadline - now)) return;  // never
  run.deadlineNs = now + static_cast<std::int64_t>(ns);
  // While the run waits, the loop ends it at its deadline; while it runs,
  // the count hook does.
  const RunId id = run.id;
  run.limitTimer = std::make_unique<LoopTimer>(loop, [this, id] {
    const auto found = runs.find(id);
    if (found == runs.end()) return;
    Run& late = *found->second;
    // libuv counts whole milliseconds and may fire a little early.
    const std::int64_t earlyNs = late.deadlineNs - stopsignals::steadyNowNs();
    if (earlyNs > 0 && !late.ending) {
      late.limitTimer->start(
          std::chrono::milliseconds(earlyNs / 1'000'000 + 1));
      return;
    }
    if (!late.ending) setEnding(late, RunOutcome::TimedOut);
    endRun(late, *late.ending, late.endMessage);
  });
  run.limitTimer->start(std::chrono::milliseconds(
      (std::max<std::int64_t>(run.deadlineNs - now, 0) + 999'999) / 1'000'000));
}

void LuaRunner::Impl::resume(Run& run, bool bound) {
  run.wait = WaitKind::None;
  run.fdWatch.reset();
  current = &run;
  lastJobName = run.jobName;
  if (!bound) switchBindingsIn(L, run.cronRef, run.printRef);
  int results = 0;
  int status = LUA_OK;
  {
    const Executing executing(g_executingRun, run.thread);
    const Alarmed alarmed(alarm, effectiveDeadline(run));
    status = lua_resume(run.thread, L, 0, &results);
  }
  // A C function cannot be interrupted; a run that went past its deadline
  // in one, and ended before the hook came, still failed.
  if (status == LUA_OK && !run.ending && run.deadlineNs != kNoDeadline &&
      stopsignals::steadyNowNs() >= run.deadlineNs) {
    setEnding(run, RunOutcome::TimedOut);
  }
  // A run that ended needs its bindings no more; any other goes on, or has
  // its __close handlers run, with the ones it left.
  if (status != LUA_OK || run.ending)
    switchBindingsOut(L, run.cronRef, run.printRef);
  current = nullptr;

  if (status == LUA_YIELD && run.wait != WaitKind::None &&
      run.wait != WaitKind::End) {
    return;  // waits; the loop resumes it
  }
  std::string message;
  if (status == LUA_YIELD && run.wait == WaitKind::End) {
    mustEnd(run, message);
    endRun(run, run.ending.value_or(RunOutcome::CutShort), message);
    return;
  }
  if (status == LUA_OK && !run.ending) {
    ScriptResult result;
    result.success = true;
    result.outcome = RunOutcome::Ok;
    result.duration = secondsSince(run.start);
    lua_settop(run.thread, 0);
    finish(run, std::move(result));
    return;
  }
  // An error, or a bare coroutine.yield() in the run's own body, which has
  // nobody to yield to.
  ScriptResult result;
  result.duration = secondsSince(run.start);
  if (run.ending) {
    // The deadline check raised its error, maybe inside a coroutine of the
    // script's, which went on to its end: the run timed out or was cut.
    result.errorMessage = run.endMessage;
    result.outcome = *run.ending;
  } else {
    result.errorMessage = describeFailure(
        L, run.thread, status,
        status == LUA_YIELD ? "attempt to yield from outside a coroutine"
                            : nullptr);
    result.outcome = RunOutcome::Failed;
  }
  // Pending to-be-closed variables of the failed coroutine are closed now.
  closeThread(run);
  // What a run that ran out of memory held is garbage now that its
  // coroutine is closed: given back at once, not at the next cycle, so that
  // logging and recording its end (on other threads too) find memory.
  if (status == LUA_ERRMEM) lua_gc(L, LUA_GCCOLLECT);
  finish(run, std::move(result));
}

void LuaRunner::Impl::closeThread(Run& run) {
  run.closing = true;
  run.closeDeadlineNs = stopsignals::steadyNowNs() + kCloseBudgetNs;
  current = &run;
  switchBindingsIn(L, run.cronRef, run.printRef);
  {
    const Executing executing(g_executingRun, run.thread);
    const Alarmed alarmed(alarm, run.closeDeadlineNs);
    lua_resetthread(run.thread);  // runs the pending __close handlers
  }
  switchBindingsOut(L, run.cronRef, run.printRef);
  current = nullptr;
}

void LuaRunner::Impl::endRun(Run& run, RunOutcome outcome,
                             std::string message) {
  run.ending = outcome;
  run.endMessage = message;
  run.timer.reset();
  run.limitTimer.reset();
  run.fdWatch.reset();
  // Its commands get SIGTERM now and SIGKILL a little later.
  for (auto& [id, child] : children) {
    if (child->owner == run.id) endChild(*child);
  }
  // And every descendant of them, those in a session of their own too.
  endDescendants(run.id);
  closeThread(run);
  ScriptResult result;
  result.errorMessage = std::move(message);
  result.outcome = outcome;
  result.duration = secondsSince(run.start);
  finish(run, std::move(result));
}

void LuaRunner::Impl::finish(Run& run, ScriptResult result) {
  auto node = runs.extract(run.id);
  runCount.store(runs.size(), std::memory_order_relaxed);
  for (auto& [id, child] : children) {
    if (child->owner == run.id) child->owner = 0;
    if (child->waiter == run.id) child->waiter = 0;
  }
  // Before the outcome line: a run's last words come before its end.
  run.output.finish(L, logger, run.jobName);
  // A coroutine that returned is as a new one, but for its hook (taken off
  // when it is used again); one the script may have kept is let go.
  if (result.outcome == RunOutcome::Ok && !run.threadShown &&
      lua_status(run.thread) == LUA_OK && lua_gettop(run.thread) == 0 &&
      idleThreads.size() < kIdleThreads) {
    idleThreads.push_back({run.thread, run.threadRef});
  } else {
    luaL_unref(L, LUA_REGISTRYINDEX, run.threadRef);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, run.cronRef);
  luaL_unref(L, LUA_REGISTRYINDEX, run.printRef);
  Done done = std::move(run.done);
  if (idleRuns.size() < kIdleThreads) {
    run.reset();
    idleRuns.push_back(std::move(node));
  } else {
    node = {};
  }
  if (done) done(result);
}

LuaRunner::LuaRunner(Logger& logger) {
  auto loop = std::make_unique<EventLoop>();
  EventLoop& ref = *loop;
  impl_ = std::make_unique<Impl>(logger, ref, std::move(loop));
}

LuaRunner::LuaRunner(Logger& logger, EventLoop& loop)
    : impl_(std::make_unique<Impl>(logger, loop, nullptr)) {}

LuaRunner::~LuaRunner() {
  // The runner's own loop, if any, goes after the state and its watches.
  std::unique_ptr<EventLoop> loop = std::move(impl_->ownLoop);
  impl_.reset();
}

Logger& LuaRunner::logger() const { return impl_->logger; }

EventLoop& LuaRunner::loop() const { return impl_->loop; }

namespace {

// The result of a synchronous run, filled in by its `done`.
struct Waiter {
  std::optional<ScriptResult> result;
  LuaRunner::Done done() {
    return [this](const ScriptResult& r) { result = r; };
  }
};

}  // namespace

ScriptResult LuaRunner::runString(std::string_view code,
                                  std::string_view chunkName,
                                  std::string_view jobName,
                                  const RunLimits& limits) {
  const std::string name(chunkName);  // Lua wants it NUL-terminated
  Waiter waiter;
  impl_->start(jobName, limits, waiter.done(), [&](std::string& error) {
    return loadText(impl_->L, code, name.c_str(), error);
  });
  impl_->loop.runUntil([&] { return waiter.result.has_value(); });
  return *waiter.result;
}

ScriptResult LuaRunner::runFile(const std::filesystem::path& path,
                                std::string_view jobName,
                                const RunLimits& limits) {
  Waiter waiter;
  startFile(path, jobName, limits, waiter.done());
  impl_->loop.runUntil([&] { return waiter.result.has_value(); });
  return *waiter.result;
}

LuaRunner::RunId LuaRunner::startFile(
    const std::filesystem::path& path, std::string_view jobName,
    const RunLimits& limits, Done done,
    std::shared_ptr<const RunFailure> failure) {
  impl_->nextFailure = std::move(failure);
  const RunId id = startFile(path, jobName, limits, std::move(done));
  impl_->nextFailure.reset();  // a script that could not be opened
  return id;
}

LuaRunner::RunId LuaRunner::startFile(const std::filesystem::path& path,
                                      std::string_view jobName,
                                      const RunLimits& limits, Done done) {
  Impl& impl = *impl_;
  // The path's own bytes, as pathText gives them, without a copy per run.
  const std::string& key = path.native();
  const ScriptCache::Chunk cached = impl.scripts.find(key);
  if (cached.found) {
    impl.nextFolder = cached.folder;
    return impl.start(
        jobName, limits, std::move(done),
        [&](std::string&) {
          ScriptCache::push(impl.L, cached.ref);  // [..., chunk]
          return true;
        },
        true);
  }
  ScriptFile file = readScriptFile(path, !impl.insecureFiles);
  if (file.problem != ScriptFile::Problem::None) {
    ScriptResult failure;
    failure.errorMessage = readFailure(file, key);
    if (done) done(failure);
    return 0;
  }
  // Appended rather than `"@" + ...`: g++ 12 at -O3 warns falsely about
  // that form (-Wrestrict), which -Werror turns into a failed Release build.
  std::string chunkName = "@";
  chunkName += key;
  return impl.start(jobName, limits, std::move(done), [&](std::string& error) {
    lua_State* L = impl.L;
    if (!loadText(L, file.text, chunkName.c_str(), error)) return false;
    impl.nextFolder = impl.scripts.remember(L, key, file.info);  // [.., chunk]
    return true;
  });
}

std::optional<std::string> LuaRunner::compile(std::string_view code,
                                              std::string_view chunkName) {
  const std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(),
                                                               &lua_close);
  if (state == nullptr) return "not enough memory";
  const std::string name(chunkName);  // Lua wants it NUL-terminated
  std::string error;
  if (loadText(state.get(), code, name.c_str(), error)) return std::nullopt;
  return error;
}

void LuaRunner::beginPass() { impl_->scripts.beginPass(); }

void LuaRunner::endPass() { impl_->scripts.endPass(); }

std::size_t LuaRunner::activeRuns() const { return impl_->runCount.load(); }

bool LuaRunner::endingCommands() const {
  for (const auto& [id, child] : impl_->children) {
    if (child->ending && !child->process.reaped()) return true;
  }
  return false;
}

void LuaRunner::setInsecureFiles(bool allowed) {
  impl_->insecureFiles = allowed;
}

void LuaRunner::setStopGrace(double seconds) {
  const double ns = seconds * static_cast<double>(timeutil::kNanosPerSecond);
  impl_->stopGraceNs =
      ns >= 9e18 ? kNoDeadline : static_cast<std::int64_t>(std::max(ns, 0.0));
}

void LuaRunner::beginStop() {
  Impl& impl = *impl_;
  if (impl.stopStartNs != 0) return;
  impl.stopStartNs = stopsignals::steadyNowNs();
  if (impl.runs.empty()) return;
  // The grace counts from the first stop signal when there was one.
  std::int64_t from = impl.stopStartNs;
  const std::int64_t signalled = stopsignals::firstAtNs();
  if (signalled != 0 && signalled < from) from = signalled;
  const std::int64_t leftNs = from + impl.stopGraceNs - impl.stopStartNs;
  if (leftNs <= 0) {
    cutShortAll();
    return;
  }
  const std::int64_t endNs = from + impl.stopGraceNs;
  impl.stopTimer = std::make_unique<LoopTimer>(impl.loop, [this, endNs] {
    // libuv counts whole milliseconds and may fire a little early.
    const std::int64_t earlyNs = endNs - stopsignals::steadyNowNs();
    if (earlyNs > 0) {
      impl_->stopTimer->start(
          std::chrono::milliseconds(earlyNs / 1'000'000 + 1));
      return;
    }
    cutShortAll();
  });
  impl.stopTimer->start(
      std::chrono::milliseconds((leftNs + 999'999) / 1'000'000));
}

void LuaRunner::cutShortAll() {
  Impl& impl = *impl_;
  impl.cutAll = true;
  while (!impl.runs.empty()) {
    Run& run = *impl.runs.begin()->second;
    impl.endRun(run, RunOutcome::CutShort, "cut short at a stop");
  }
}
