// Runs job scripts inside one embedded Lua state owned by the runner. Each
// run is a coroutine of that state: a run that waits for a command, a pipe
// or cron.sleep gives way to the others, on the runner's event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.h"
#include "run_events.h"
#include "time_util.h"

struct lua_State;
class EventLoop;
class Logger;

/// Outcome of one script run; failures are reported here, never thrown.
struct ScriptResult {
  bool success = false;
  std::string errorMessage;                 // empty on success
  double duration = 0.0;                    // seconds, steady clock
  RunOutcome outcome = RunOutcome::Failed;  // Ok exactly when success
};

/// The grace at a stop when the command line gives none.
inline constexpr double kDefaultStopGraceSeconds = 30.0;

/// What a run is given besides its script: its time limit, and what its
/// commands start with. Each run keeps its own, so that runs going on
/// together never see each other's.
struct RunLimits {
  std::optional<double> timeoutSeconds = std::nullopt;  // absent: no limit
  /// Added to the environment of its commands and seen by its os.getenv;
  /// null: tickwork's environment alone.
  std::shared_ptr<const CommandEnvironment> env = nullptr;
  std::filesystem::path cwd = {};  // its commands' folder; empty: ours
  /// The wall clock at the run's start, when the caller has just read it
  /// (cron.timestamp is its second); the epoch: the runner reads it.
  timeutil::TimePoint wallStart = {};
  /// Where the job stands in the caller's list of jobs, if it keeps one:
  /// the runner then finds what it keeps for the job (its bindings) there
  /// instead of by name. A hint that no longer fits costs only a look-up.
  std::size_t jobSlot = kNoJobSlot;
  static constexpr std::size_t kNoJobSlot = static_cast<std::size_t>(-1);
};

/// What a hook run is told of the failure it runs for, as `cron.failure`.
struct RunFailure {
  std::string job;
  std::int64_t due = 0;         // the failed run's due second
  double startedSeconds = 0.0;  // its first attempt's start, epoch seconds
  std::string outcome;          // "failed" or "timed out"
  std::string error;            // the first line
  std::uint32_t attempts = 1;
};

class LuaRunner {
 public:
  using RunId = std::uint64_t;
  using Done = std::function<void(const ScriptResult&)>;

  using RunLimits = ::RunLimits;

  /// `logger` must outlive the runner. Throws std::runtime_error
  /// "Failed to create a Lua state". The first form makes a loop of its
  /// own; with the second, `loop` must outlive the runner.
  explicit LuaRunner(Logger& logger);
  LuaRunner(Logger& logger, EventLoop& loop);
  ~LuaRunner();
  LuaRunner(const LuaRunner&) = delete;
  LuaRunner& operator=(const LuaRunner&) = delete;

  Logger& logger() const;
  EventLoop& loop() const;

  /// Runs to the end, driving the loop while the script waits. Not for use
  /// inside a loop callback.
  ScriptResult runString(std::string_view code, std::string_view chunkName,
                         std::string_view jobName,
                         const RunLimits& limits = {});
  ScriptResult runFile(const std::filesystem::path& path,
                       std::string_view jobName, const RunLimits& limits = {});

  /// Starts a run of the script at `path`; it runs until it first waits or
  /// ends before this returns. `done` is called once, on the loop's thread,
  /// maybe before this returns.
  RunId startFile(const std::filesystem::path& path, std::string_view jobName,
                  const RunLimits& limits, Done done);
  /// The same for a hook run: its script sees `failure` as cron.failure.
  RunId startFile(const std::filesystem::path& path, std::string_view jobName,
                  const RunLimits& limits, Done done,
                  std::shared_ptr<const RunFailure> failure);

  /// Compiles `code` as a script is compiled (text only) without running
  /// it: the load error, or nothing when it compiles. In a bare state of
  /// its own: compiling needs no library, and --validate no runner.
  static std::optional<std::string> compile(std::string_view code,
                                            std::string_view chunkName);

  /// The runs started between the two belong to one pass: each script
  /// file is checked for changes once in it. Outside a pass, every run
  /// checks its file.
  void beginPass();
  void endPass();
  /// Safe to call from any thread.
  std::size_t activeRuns() const;
  /// Commands of ended runs that were sent SIGTERM and wait for SIGKILL.
  bool endingCommands() const;

  /// Scripts that users other than ours and root could change are refused
  /// unless this allows them (--insecure-files).
  void setInsecureFiles(bool allowed);
  /// Grace for runs at a stop (kDefaultStopGraceSeconds until set); known
  /// before the stop, so
  /// that a script busy in plain Lua when a stop signal comes is cut short
  /// at the right time too.
  void setStopGrace(double seconds);
  /// A stop: every run must end within the grace from now (or from the
  /// first stop signal, if that came earlier); then it is cut short.
  void beginStop();
  /// Cuts every run short now.
  void cutShortAll();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
