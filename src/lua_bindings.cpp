// A run's own `cron` table and `print`, bound to its job name and the
// logger: made when it starts, and in the globals only while it executes,
// so that a run that replaces them affects only itself.
//
// The log functions may fail in C++ (a failing logger, bad_alloc); they
// catch std::exception only, never `...`, which would swallow Lua's own
// error (a C++ throw in the C++-built Lua), and raise it as a Lua error
// once the catch block is left.
#include "lua_bindings.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "logger.h"
#include "lua_runner_impl.h"

namespace {

constexpr const char* kBlockedExitMessage =
    "os.exit() is not allowed inside a job script";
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

// Pushes a closure of `fn` holding the run's two upvalues, which sit at
// stack indices 1 (job name) and 2 (logger).
void pushBinding(lua_State* L, lua_CFunction fn) {
  lua_pushvalue(L, 1);         // [..., name]
  lua_pushvalue(L, 2);         // [..., name, logger]
  lua_pushcclosure(L, fn, 2);  // [..., closure]
}

}  // namespace

namespace {

// The names a switch sets, made once and kept: pushing a C string hashes
// and looks it up every time, and Lua's cache of C strings is emptied at
// every collection.
enum Key { kCron = 1, kPrint, kKeyCount = kPrint };
constexpr const char* kKeyNames[] = {"cron", "print"};
const char kKeysKey = 0;  // its address names the registry's array of them

// Pushes the array of the names: [..., keys].
void pushKeys(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeysKey) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, kKeyCount, 0);  // [..., keys]
  for (int i = 0; i < kKeyCount; ++i) {
    lua_pushstring(L, kKeyNames[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kKeysKey);  // [..., keys]
}

// table[key] = value, where the value is on top (popped) and the keys and
// the table are at the absolute indices given.
void setKey(lua_State* L, int table, int keys, Key key) {
  lua_rawgeti(L, keys, key);  // [..., value, key]
  lua_insert(L, -2);          // [..., key, value]
  lua_rawset(L, table);       // [...]
}

}  // namespace

namespace {

// The upvalues of the binder: the names it reads and sets raw, made once
// (pushing a C string hashes it every time), the maker of the jobs'
// makers, and cron.sleep.
enum BinderUpvalue {
  kUpOs = 1,
  kUpExit,
  kUpCron,
  kUpPrint,
  kUpMakerOfMakers,
  kUpSleepFunction,
  kUpCount = kUpSleepFunction
};
constexpr const char* kUpNames[] = {"os", "exit", "cron", "print"};

// A job's maker returns a new cron table for a run's timestamp, and the
// job's print. A table constructor in Lua costs much less than a field
// set through the C API at a time, and the job's closures are its
// upvalues, made once: making four closures per run would be much of an
// empty run's cost. The closures only read their upvalues, so runs of one
// job can share them; each run still gets its own cron table and print.
// Given the globals and os, it also makes the table and print the globals
// and puts the refusing os.exit in place: only when neither has a
// metatable, where a plain assignment is a raw one.
constexpr const char kMakerOfMakers[] =
    "local name, log, warn, error, sleep, print, exit = ...\n"
    "return function(timestamp, G, os)\n"
    "  local cron = {name = name, timestamp = timestamp, log = log,\n"
    "                warn = warn, error = error, sleep = sleep}\n"
    "  if G then\n"
    "    G.cron = cron\n"
    "    G.print = print\n"
    "    if os and os.exit ~= exit then os.exit = exit end\n"
    "  end\n"
    "  return cron, print\n"
    "end\n";

int up(BinderUpvalue upvalue) { return lua_upvalueindex(upvalue); }

// table[upvalue's name] = the value at `value`, raw; indices absolute.
void setNamed(lua_State* L, int table, BinderUpvalue name, int value) {
  lua_pushvalue(L, up(name));
  lua_pushvalue(L, value);
  lua_rawset(L, table);
}

// Pushes a new maker for the job named at index 1: [..., maker].
void pushNewJobMaker(lua_State* L) {
  lua_pushvalue(L, up(kUpMakerOfMakers));  // [..., makerOfMakers]
  lua_pushvalue(L, 1);                     // [..., mOm, name]
  pushBinding(L, luaLog);
  pushBinding(L, luaWarn);
  pushBinding(L, luaError);
  lua_pushvalue(L, up(kUpSleepFunction));
  pushBinding(L, luaLog);  // [..., mOm, name, log, warn, error, sleep, print]
  lua_pushcfunction(L, luaBlockedExit);  // [..., print, exit]
  lua_call(L, 7, 1);                     // [..., maker]
}

// True when the table at `index` has no metatable (nothing pushed).
bool plainTable(lua_State* L, int index) {
  if (!lua_istable(L, index)) return false;
  if (lua_getmetatable(L, index) == 0) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace

// All raw: a metatable a script put on the globals or on os must not keep
// later runs from getting their API.
int bindRun(lua_State* L, int makerRef) {
  lua_settop(L, 3);        // [name, logger, stamp]
  lua_pushglobaltable(L);  // [name, logger, stamp, G]
  if (!lua_istable(L, 4)) luaL_error(L, "the global table is missing");
  lua_pushvalue(L, up(kUpOs));
  lua_rawget(L, 4);  // [n, l, s, G, os]
  if (makerRef == LUA_NOREF) {
    pushNewJobMaker(L);  // [n, l, s, G, os, maker]
    lua_pushvalue(L, -1);
    makerRef = luaL_ref(L, LUA_REGISTRYINDEX);  // [n, l, s, G, os, maker]
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, makerRef);  // [n, l, s, G, os, maker]
  }
  const bool plainGlobals = plainTable(L, 4);
  const bool plainOs = plainGlobals && plainTable(L, 5);
  lua_pushvalue(L, 3);  // [n, l, s, G, os, maker, stamp]
  if (plainGlobals) {
    lua_pushvalue(L, 4);
  } else {
    lua_pushnil(L);
  }
  if (plainOs) {
    lua_pushvalue(L, 5);
  } else {
    lua_pushnil(L);
  }
  lua_call(L, 3, 2);  // [n, l, s, G, os, cron, print]
  if (!plainOs && lua_istable(L, 5)) {
    lua_pushvalue(L, up(kUpExit));
    if (lua_rawget(L, 5) != LUA_TFUNCTION ||
        lua_tocfunction(L, -1) != luaBlockedExit) {
      lua_pushvalue(L, up(kUpExit));
      lua_pushcfunction(L, luaBlockedExit);
      lua_rawset(L, 5);
    }
  }
  if (!plainGlobals) {
    setNamed(L, 4, kUpCron, 6);
    setNamed(L, 4, kUpPrint, 7);
  }
  lua_settop(L, 6);   // [name, logger, stamp, G, os, cron]
  lua_replace(L, 4);  // [name, logger, stamp, cron, os]
  lua_settop(L, 4);   // [name, logger, stamp, cron]
  return makerRef;
}

int pushBindingUpvalues(lua_State* L) {
  for (const char* name : kUpNames) lua_pushstring(L, name);
  if (luaL_loadbufferx(L, kMakerOfMakers, sizeof kMakerOfMakers - 1, "=cron",
                       "t") != LUA_OK) {
    lua_error(L);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, kSleepKey);  // [..., mOm, sleep]
  return kUpCount;
}

bool bindPlainRun(lua_State* L, int makerRef, std::int64_t stamp, int osKey) {
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, makerRef);  // [maker]
  lua_pushinteger(L, static_cast<lua_Integer>(stamp));
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);  // [maker, stamp, G]
  if (plainTable(L, -1)) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, osKey);
    lua_rawget(L, -2);  // [maker, stamp, G, os]
    if (plainTable(L, -1)) return true;
  }
  lua_settop(L, top);
  return false;
}

void setRunGlobals(lua_State* L, int cron, int print) {
  cron = lua_absindex(L, cron);
  print = lua_absindex(L, print);
  lua_pushglobaltable(L);  // [..., G]
  if (lua_istable(L, -1)) {
    const int globals = lua_gettop(L);
    pushKeys(L);  // [..., G, keys]
    lua_pushvalue(L, cron);
    setKey(L, globals, globals + 1, kCron);
    lua_pushvalue(L, print);
    setKey(L, globals, globals + 1, kPrint);
    lua_pop(L, 1);  // [..., G]
  }
  lua_pop(L, 1);  // [...]
}

namespace {

// Stands for nil in a reference's slot: luaL_ref takes a slot that holds
// nil for free and hands it out again, to another holder.
char g_absentBinding;

// Called protected with [cron, print]: makes them the globals.
int switchIn(lua_State* L) {
  for (int i = 1; i <= 2; ++i) {
    if (lua_touserdata(L, i) == &g_absentBinding) {
      lua_pushnil(L);
      lua_replace(L, i);
    }
  }
  setRunGlobals(L, 1, 2);
  return 0;
}

// Stores the value on top (popped) under `ref`, making the reference first
// when there is none yet; returns it. Nil is kept as g_absentBinding.
int keepUnder(lua_State* L, int ref) {
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushlightuserdata(L, &g_absentBinding);
  }
  if (ref == LUA_NOREF) {
    lua_pushboolean(L, 1);                 // [..., value, true]
    ref = luaL_ref(L, LUA_REGISTRYINDEX);  // [..., value]
  }
  lua_rawseti(L, LUA_REGISTRYINDEX, ref);  // [...]
  return ref;
}

// Called protected with [cronRef, printRef]: keeps the globals as they are
// now under the run's references; returns the references.
int switchOut(lua_State* L) {
  auto cronRef = static_cast<int>(lua_tointeger(L, 1));
  auto printRef = static_cast<int>(lua_tointeger(L, 2));
  lua_pushglobaltable(L);  // [cronRef, printRef, G]
  if (lua_istable(L, 3)) {
    pushKeys(L);               // [.., G, keys]
    lua_rawgeti(L, 4, kCron);  // [.., G, keys, "cron"]
    lua_rawget(L, 3);          // [.., G, keys, cron]
    cronRef = keepUnder(L, cronRef);
    lua_rawgeti(L, 4, kPrint);
    lua_rawget(L, 3);  // [.., G, keys, print]
    printRef = keepUnder(L, printRef);
  }
  lua_pushinteger(L, cronRef);
  lua_pushinteger(L, printRef);  // [.., G, cronRef, printRef]
  return 2;
}

}  // namespace

void switchBindingsIn(lua_State* L, int cronRef, int printRef) {
  lua_pushcfunction(L, switchIn);              // [switchIn]
  lua_rawgeti(L, LUA_REGISTRYINDEX, cronRef);  // [switchIn, cron]
  lua_rawgeti(L, LUA_REGISTRYINDEX, printRef);
  // Only memory can fail here; the run carries on with what it had.
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);  // []
}

void switchBindingsOut(lua_State* L, int& cronRef, int& printRef) {
  lua_pushcfunction(L, switchOut);  // [switchOut]
  lua_pushinteger(L, cronRef);
  lua_pushinteger(L, printRef);
  // Only memory can fail here; a run whose bindings could not be kept
  // finds cron and print missing when it goes on.
  if (lua_pcall(L, 2, 2, 0) != LUA_OK) {  // [message]
    lua_pop(L, 1);                        // []
    return;
  }
  cronRef = static_cast<int>(lua_tointeger(L, -2));  // [cronRef, printRef]
  printRef = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 2);  // []
}
