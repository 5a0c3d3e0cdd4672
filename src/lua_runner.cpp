#include "lua_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "logger.h"
#include "time_util.h"

// This file links the C++-built Lua: a Lua error is a C++ throw of Lua's own
// type, so it unwinds through our frames and runs their destructors. The C
// functions below therefore catch only std::exception (never `...`, which
// would swallow Lua's error) and re-raise it as a Lua error once the catch
// block is left.

namespace {

constexpr const char* kBlockedExitMessage =
    "os.exit() is not allowed inside a job script";

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

// Upvalues: 1 = the job name, 2 = the Logger (light userdata).
int logAt(LogLevel level, lua_State* L) {
  auto* logger = static_cast<Logger*>(lua_touserdata(L, lua_upvalueindex(2)));
  std::size_t nameLength = 0;
  const char* name = lua_tolstring(L, lua_upvalueindex(1), &nameLength);
  std::string message = "[";
  message.append(name, nameLength).append("] ");
  // The logger cuts at its cap anyway; taking no more than that here keeps
  // a huge string from being copied whole. A few bytes over the cap let the
  // logger cut on a whole character.
  const std::size_t limit = Logger::kMaxMessageBytes + 4;
  std::uint64_t cut = 0;
  const auto append = [&](const char* text, std::size_t length) {
    const std::size_t room =
        message.size() < limit ? limit - message.size() : 0;
    const std::size_t taken = length < room ? length : room;
    message.append(text, taken);
    cut += length - taken;
  };
  const int count = lua_gettop(L);
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    // A failing __tostring raises from here, unwinding `message` cleanly.
    const char* text = luaL_tolstring(L, i, &length);  // [args..., text]
    if (i > 1) append("\t", 1);
    append(text, length);
    lua_pop(L, 1);  // [args...]
  }
  logger->logShortened(level, message, cut, std::string_view(name, nameLength));
  return 0;
}

// Runs logAt and turns a C++ exception (a failing logger, bad_alloc) into a
// Lua error at the script's position.
int guardedLogAt(LogLevel level, lua_State* L) {
  // The exception_ptr keeps the exception object, and so `what`, alive past
  // the catch block without allocating inside it.
  std::exception_ptr failure;
  const char* what = nullptr;
  try {
    return logAt(level, L);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    what = e.what();
  }
  return luaL_error(L, "%s", what);
}

int luaLog(lua_State* L) { return guardedLogAt(LogLevel::Info, L); }
int luaWarn(lua_State* L) { return guardedLogAt(LogLevel::Warn, L); }
int luaError(lua_State* L) { return guardedLogAt(LogLevel::Error, L); }

int luaBlockedExit(lua_State* L) {
  return luaL_error(L, "%s", kBlockedExitMessage);
}

int tracebackHandler(lua_State* L) {
  const char* text = "(non-string error)";
  const int type = lua_type(L, 1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) text = lua_tostring(L, 1);
  luaL_traceback(L, L, text, 1);  // [error, traceback]
  return 1;
}

// Pushes a closure of `fn` holding the run's two upvalues, which sit at
// stack indices 1 (job name) and 2 (logger).
void pushBinding(lua_State* L, lua_CFunction fn) {
  lua_pushvalue(L, 1);         // [..., name]
  lua_pushvalue(L, 2);         // [..., name, logger]
  lua_pushcclosure(L, fn, 2);  // [..., closure]
}

// Called protected with [name, logger], so running out of memory fails the
// run instead of aborting the process. The globals are set raw: a metatable
// a script put on them must not keep later runs from getting their API.
int installBindingsProtected(lua_State* L) {
  lua_pushglobaltable(L);  // [name, logger, G]
  if (!lua_istable(L, 3)) return luaL_error(L, "the global table is missing");
  lua_pushliteral(L, "print");  // [name, logger, G, "print"]
  pushBinding(L, luaLog);       // [name, logger, G, "print", print]
  lua_rawset(L, 3);             // [name, logger, G]

  lua_pushliteral(L, "cron");   // [name, logger, G, "cron"]
  lua_createtable(L, 0, 5);     // [name, logger, G, "cron", cron]
  lua_pushvalue(L, 1);          // [..., cron, name]
  lua_setfield(L, -2, "name");  // [..., cron]
  lua_pushinteger(L, static_cast<lua_Integer>(timeutil::currentSeconds()));
  lua_setfield(L, -2, "timestamp");  // [..., cron]
  pushBinding(L, luaLog);            // [..., cron, log]
  lua_setfield(L, -2, "log");        // [..., cron]
  pushBinding(L, luaWarn);           // [..., cron, warn]
  lua_setfield(L, -2, "warn");       // [..., cron]
  pushBinding(L, luaError);          // [..., cron, error]
  lua_setfield(L, -2, "error");      // [name, logger, G, "cron", cron]
  lua_rawset(L, 3);                  // [name, logger, G]

  lua_pushliteral(L, "os");                // [name, logger, G, "os"]
  if (lua_rawget(L, 3) == LUA_TTABLE) {    // [name, logger, G, os]
    lua_pushliteral(L, "exit");            // [name, logger, G, os, "exit"]
    lua_pushcfunction(L, luaBlockedExit);  // [..., os, "exit", exit]
    lua_rawset(L, -3);                     // [name, logger, G, os]
  }
  lua_pop(L, 2);  // [name, logger]
  return 0;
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

// Installs the bindings in a protected call; on failure returns false with
// the message in `error`. Leaves the stack as it found it.
bool tryInstallBindings(lua_State* L, std::string_view jobName, Logger& logger,
                        std::string& error) {
  lua_pushcfunction(L, installBindingsProtected);      // [..., install]
  lua_pushlstring(L, jobName.data(), jobName.size());  // [..., install, name]
  lua_pushlightuserdata(L, &logger);      // [..., install, name, logger]
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {  // [..., message]
    error = popErrorMessage(L);           // [...]
    return false;
  }
  return true;  // [...]
}

// Reads `fd` to its end; false when a read fails (a directory fails here).
bool readAll(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

int openLibrariesProtected(lua_State* L) {
  luaL_openlibs(L);
  return 0;
}

}  // namespace

void LuaRunner::StateDeleter::operator()(lua_State* state) const noexcept {
  if (state != nullptr) lua_close(state);
}

LuaRunner::LuaRunner(Logger& logger)
    : logger_(logger), state_(luaL_newstate()) {
  if (!state_) throw std::runtime_error("Failed to create a Lua state");
  lua_State* L = state_.get();
  lua_pushcfunction(L, openLibrariesProtected);  // [open]
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {         // [message]
    throw std::runtime_error("Failed to create a Lua state");
  }
}

LuaRunner::~LuaRunner() = default;

Logger& LuaRunner::logger() const { return logger_; }

void LuaRunner::installBindings(std::string_view jobName) {
  std::string error;
  if (!tryInstallBindings(state_.get(), jobName, logger_, error)) {
    throw std::runtime_error(error);
  }
}

ScriptResult LuaRunner::runString(std::string_view code,
                                  std::string_view chunkName,
                                  std::string_view jobName) {
  const auto start = std::chrono::steady_clock::now();
  ScriptResult result;
  lua_State* L = state_.get();
  lua_settop(L, 0);                        // []
  lua_pushcfunction(L, tracebackHandler);  // [handler]

  if (!tryInstallBindings(L, jobName, logger_, result.errorMessage)) {
    result.duration = secondsSince(start);
    lua_settop(L, 0);  // []
    return result;
  }

  const std::string name(chunkName);  // Lua wants it NUL-terminated
  // Text mode only: precompiled bytecode is refused as a load error.
  if (luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), "t") !=
      LUA_OK) {  // [handler, message]
    result.duration = secondsSince(start);
    result.errorMessage = popErrorMessage(L);  // [handler]
  } else {                                     // [handler, chunk]
    const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
    // [handler, results...] or [handler, message]
    result.duration = secondsSince(start);
    if (status == LUA_OK) {
      result.success = true;
    } else {
      result.errorMessage = popErrorMessage(L);  // [handler]
    }
  }
  lua_settop(L, 0);  // []
  return result;
}

ScriptResult LuaRunner::runFile(const std::filesystem::path& path,
                                std::string_view jobName) {
  ScriptResult result;
  // Non-blocking, so that opening a FIFO without a writer cannot stall the
  // scheduler; anything but a regular file (a FIFO, a device such as
  // /dev/zero that never ends) is refused. A directory opens and fails to
  // read below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 ||
      (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
    if (fd >= 0) ::close(fd);
    result.errorMessage = "Cannot open script: " + pathText(path);
    return result;
  }
  std::string text;
  const bool read = readAll(fd, text);
  ::close(fd);
  if (!read) {
    result.errorMessage = "Failed to read script: " + pathText(path);
    return result;
  }
  // Appended rather than `"@" + ...`: g++ 12 at -O3 warns falsely about
  // that form (-Wrestrict), which -Werror turns into a failed Release build.
  std::string chunkName = "@";
  chunkName += pathText(path);
  return runString(text, chunkName, jobName);
}
