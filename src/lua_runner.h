// Runs job scripts inside one embedded Lua state owned by the runner.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;
class Logger;

/// Outcome of one script run; failures are reported here, never thrown.
struct ScriptResult {
  bool success = false;
  std::string errorMessage;  // empty on success
  double duration = 0.0;     // seconds, steady clock
};

class LuaRunner {
 public:
  /// `logger` must outlive the runner. Throws std::runtime_error
  /// "Failed to create a Lua state".
  explicit LuaRunner(Logger& logger);
  ~LuaRunner();
  LuaRunner(const LuaRunner&) = delete;
  LuaRunner& operator=(const LuaRunner&) = delete;

  Logger& logger() const;

  /// Installs `cron`, `print` and the blocked `os.exit` for one run.
  void installBindings(std::string_view jobName);

  ScriptResult runString(std::string_view code, std::string_view chunkName,
                         std::string_view jobName);
  ScriptResult runFile(const std::filesystem::path& path,
                       std::string_view jobName);

 private:
  struct StateDeleter {
    void operator()(lua_State* state) const noexcept;
  };

  Logger& logger_;
  std::unique_ptr<lua_State, StateDeleter> state_;
};
