// The standard libraries as a run sees them. Every run is a coroutine of
// the one state, yet a script must behave as it would under lua5.4: at the
// top of a run it is in the main thread (coroutine.running, isyieldable and
// yield say so), and another job's run is out of its reach (resume and
// close refuse it). os.time and os.date read "now" from the precise clock.
// os.setlocale notes that the locale moved, so that the next run starts
// with the C locale for numbers again.
//
// None of these calls Lua's own function from a C frame of ours where that
// would show: a wrapper frame changes what hooks see, and an argument error
// raised below it names '?' and loses the script's position. Where the
// original is called (os.time with a table, os.date), its errors are given
// the name and position Lua gives them.
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "lua_runner_impl.h"
#include "script_cache.h"
#include "time_util.h"

namespace {

// True when `thread` is a run's own coroutine: to the script, its main
// thread.
bool isRun(lua_State* L, lua_State* thread) {
  return runnerOf(L).isRunThread(thread);
}

lua_State* checkCoroutine(lua_State* L, int arg) {
  lua_State* co = lua_tothread(L, arg);
  luaL_argexpected(L, co != nullptr, arg, "thread");
  return co;
}

// --- coroutine ---------------------------------------------------------------

int luaRunning(lua_State* L) {
  // The script may keep its run's coroutine now: it must stay its own.
  Run* run = runnerOf(L).current;
  if (run != nullptr && run->thread == L) run->threadShown = true;
  const bool main = lua_pushthread(L) == 1 || isRun(L, L);  // [thread]
  lua_pushboolean(L, main ? 1 : 0);                         // [thread, main]
  return 2;
}

int luaIsYieldable(lua_State* L) {
  lua_State* co = lua_isnone(L, 1) ? L : checkCoroutine(L, 1);
  lua_pushboolean(L, !isRun(L, co) && lua_isyieldable(co) ? 1 : 0);
  return 1;
}

int luaYield(lua_State* L) {
  if (isRun(L, L)) {
    // As Lua raises it from its main thread: no position.
    lua_pushliteral(L, "attempt to yield from outside a coroutine");
    return lua_error(L);
  }
  return lua_yield(L, lua_gettop(L));
}

// Resumes `co` with the top `count` values of L as arguments, as Lua's own
// coroutine library does; returns the count of results moved to L, or -1
// with the error on top of L. The stop signal handler knows `co` while it
// executes.
int resumeCoroutine(lua_State* L, lua_State* co, int count) {
  if (!lua_checkstack(co, count)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  lua_xmove(L, co, count);
  int results = 0;
  int status = LUA_OK;
  {
    const Executing executing(g_executingCoroutine, co);
    status = lua_resume(co, L, count, &results);
  }
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      lua_pushliteral(L, "too many results to resume");
      return -1;
    }
    lua_xmove(co, L, results);
    return results;
  }
  lua_xmove(co, L, 1);  // the error
  return -1;
}

int luaResume(lua_State* L) {
  lua_State* co = checkCoroutine(L, 1);
  // Another job's run waits for the loop; only the loop may resume it. A
  // run's own coroutine is not suspended: Lua's message fits both.
  if (isRun(L, co)) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "cannot resume non-suspended coroutine");
    return 2;
  }
  const int results = resumeCoroutine(L, co, lua_gettop(L) - 1);
  if (results < 0) {
    lua_pushboolean(L, 0);  // [error, false]
    lua_insert(L, -2);      // [false, error]
    return 2;
  }
  lua_pushboolean(L, 1);          // [results..., true]
  lua_insert(L, -(results + 1));  // [true, results...]
  return results + 1;
}

// The function coroutine.wrap returns, as Lua's own: upvalue 1 is the
// coroutine, and an error in it is raised in the caller with its position.
int wrappedCoroutineStep(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int results = resumeCoroutine(L, co, lua_gettop(L));
  if (results >= 0) return results;
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
    status = lua_resetthread(co);  // closes its to-be-closed variables
    lua_xmove(co, L, 1);           // [..., error]
  }
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);  // [..., error, where]
    lua_insert(L, -2);
    lua_concat(L, 2);  // [..., where .. error]
  }
  return lua_error(L);
}

int luaWrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);              // [f, co]
  lua_pushvalue(L, 1);                           // [f, co, f]
  lua_xmove(L, co, 1);                           // [f, co]
  lua_pushcclosure(L, wrappedCoroutineStep, 1);  // [f, step]
  return 1;
}

// What coroutine.status would say of `co`, seen from L.
const char* statusName(lua_State* L, lua_State* co) {
  if (L == co) return "running";
  switch (lua_status(co)) {
    case LUA_YIELD:
      return "suspended";
    case LUA_OK: {
      lua_Debug ar;
      if (lua_getstack(co, 0, &ar)) return "normal";
      return lua_gettop(co) == 0 ? "dead" : "suspended";
    }
    default:
      return "dead";
  }
}

int luaClose(lua_State* L) {
  lua_State* co = checkCoroutine(L, 1);
  const char* status = statusName(L, co);
  // A run's coroutine is running or normal for its own script, and for any
  // other it is a job in progress, never the script's to close.
  if (isRun(L, co) && std::strcmp(status, "suspended") == 0) {
    status = "running";
  }
  if (std::strcmp(status, "suspended") != 0 &&
      std::strcmp(status, "dead") != 0) {
    return luaL_error(L, "cannot close a %s coroutine", status);
  }
  if (lua_resetthread(co) == LUA_OK) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushboolean(L, 0);  // [co, false]
  lua_xmove(co, L, 1);    // [co, false, error]
  return 2;
}

// --- require ---------------------------------------------------------------

constexpr const char* kByPathKey = "tickwork.modulesByPath";
constexpr const char* kNotBesideKey = "tickwork.notBeside";

// The registry table under `key`, made when missing: [..., table].
void pushRegistryTable(lua_State* L, const char* key) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);                          // [..., table]
  lua_pushvalue(L, -1);                     // [..., table, table]
  lua_setfield(L, LUA_REGISTRYINDEX, key);  // [..., table]
}

// Lua's own search: package.preload, package.path, package.cpath and the
// rest of package.searchers (upvalue 1 is the package table). Leaves the
// loader and its data on the stack, or raises Lua's "module not found".
void findLoader(lua_State* L, const char* name) {
  if (lua_getfield(L, lua_upvalueindex(1), "searchers") != LUA_TTABLE) {
    luaL_error(L, "'package.searchers' must be a table");
  }
  const int searchers = lua_gettop(L);
  luaL_Buffer message;
  luaL_buffinit(L, &message);
  for (int i = 1;; ++i) {
    luaL_addstring(&message, "\n\t");
    if (lua_rawgeti(L, searchers, i) == LUA_TNIL) {  // no more searchers
      lua_pop(L, 1);
      luaL_buffsub(&message, 2);
      luaL_pushresult(&message);
      luaL_error(L, "module '%s' not found:%s", name, lua_tostring(L, -1));
    }
    lua_pushstring(L, name);
    lua_call(L, 1, 2);  // [..., loader or message, data]
    if (lua_isfunction(L, -2)) {
      lua_remove(L, searchers);  // [..., loader, data]
      return;
    }
    if (lua_isstring(L, -2)) {
      lua_pop(L, 1);
      luaL_addvalue(&message);
    } else {
      lua_pop(L, 2);
      luaL_buffsub(&message, 2);
    }
  }
}

// Runs [loader, data] for `name` (the module table of loaded modules at
// index 2) as require does; leaves [value, data].
void runLoader(lua_State* L, const char* name) {
  lua_pushvalue(L, -2);     // [.., loader, data, loader]
  lua_pushstring(L, name);  // [.., loader]
  lua_pushvalue(L, -3);     // [.., loader, name, data]
  lua_call(L, 2, 1);        // [.., loader, data, result]
  if (!lua_isnil(L, -1)) {
    lua_setfield(L, 2, name);  // LOADED[name] = result
  } else {
    lua_pop(L, 1);
  }
  if (lua_getfield(L, 2, name) == LUA_TNIL) {  // the module set no value
    lua_pushboolean(L, 1);
    lua_copy(L, -1, -2);
    lua_setfield(L, 2, name);  // LOADED[name] = true
  }
  // [.., loader, data, value]
  lua_remove(L, -3);  // [.., data, value]
  lua_insert(L, -2);  // [.., value, data]
}

// Where `name` is beside the script (`folder`/name.lua, then
// `folder`/name/init.lua), or empty. A miss is remembered: a module on
// package.path costs no look at the folder on every require.
std::string besideScript(lua_State* L, const std::string& folder,
                         const char* name) {
  std::string base = folder + "/" + name;
  std::replace(base.begin() + static_cast<std::ptrdiff_t>(folder.size() + 1),
               base.end(), '.', '/');
  pushRegistryTable(L, kNotBesideKey);  // [..., notBeside]
  const bool known = lua_getfield(L, -1, base.c_str()) != LUA_TNIL;
  lua_pop(L, 1);  // [..., notBeside]
  std::string found;
  if (!known) {
    for (const char* suffix : {".lua", "/init.lua"}) {
      const std::string candidate = base + suffix;
      if (::access(candidate.c_str(), R_OK) == 0) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      lua_pushboolean(L, 1);
      lua_setfield(L, -2, base.c_str());
    }
  }
  lua_pop(L, 1);  // [...]
  return found;
}

// Loads the module file at `path` for `name`: [..., loader, path].
void loadBeside(lua_State* L, const char* name, const std::string& path) {
  const ScriptFile file = readScriptFile(path, !runnerOf(L).insecureFiles);
  std::string problem;
  if (file.problem == ScriptFile::Problem::Untrusted) {
    problem = file.trustProblem;
  } else if (file.problem != ScriptFile::Problem::None) {
    problem = "cannot read " + path;
  } else {
    const std::string chunkName = "@" + path;
    if (luaL_loadbufferx(L, file.text.data(), file.text.size(),
                         chunkName.c_str(), nullptr) == LUA_OK) {
      lua_pushstring(L, path.c_str());  // [..., loader, path]
      return;
    }
    problem = lua_tostring(L, -1);
  }
  luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name,
             path.c_str(), problem.c_str());
}

// require as Lua's, except that a run's own script folder is searched
// first, and what is found there is kept by its path too: two scripts in
// two folders that each require "util" get their own.
int luaRequire(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);                                      // [name]
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);  // [name, LOADED]
  Run* run = runnerOf(L).current;
  const std::string path = run != nullptr && run->scriptFolder != nullptr
                               ? besideScript(L, *run->scriptFolder, name)
                               : std::string();
  if (!path.empty()) {
    pushRegistryTable(L, kByPathKey);  // [name, LOADED, byPath]
    if (lua_getfield(L, 3, path.c_str()) != LUA_TNIL) return 1;
    lua_pop(L, 1);              // [name, LOADED, byPath]
    loadBeside(L, name, path);  // [name, LOADED, byPath, loader, path]
    runLoader(L, name);         // [name, LOADED, byPath, value, path]
    lua_pushvalue(L, -2);
    lua_setfield(L, 3, path.c_str());  // byPath[path] = value
    return 2;
  }
  if (lua_getfield(L, 2, name) != LUA_TNIL && lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);        // [name, LOADED]
  findLoader(L, name);  // [name, LOADED, loader, data]
  runLoader(L, name);   // [name, LOADED, value, data]
  return 2;
}

// --- os ----------------------------------------------------------------------

int luaSetLocale(lua_State* L) {
  static const int kCategories[] = {LC_ALL,      LC_COLLATE, LC_CTYPE,
                                    LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char* const kNames[] = {
      "all", "collate", "ctype", "monetary", "numeric", "time", nullptr};
  const char* locale = luaL_optstring(L, 1, nullptr);
  const int category = luaL_checkoption(L, 2, "all", kNames);
  runnerOf(L).localeChanged = true;
  lua_pushstring(L, std::setlocale(kCategories[category], locale));
  return 1;
}

// Calls Lua's own function (upvalue 1) with this call's arguments. Its
// errors are raised again as if from here: an argument error with this
// function's name and the script's position, any other with the position.
int callOriginal(lua_State* L) {
  const int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));  // [args..., original]
  lua_insert(L, 1);                       // [original, args...]
  if (lua_pcall(L, count, LUA_MULTRET, 0) == LUA_OK) return lua_gettop(L);
  if (lua_type(L, -1) != LUA_TSTRING) return lua_error(L);  // [error]
  const std::string message = lua_tostring(L, -1);
  constexpr const char* kPrefix = "bad argument #";
  const std::size_t open = message.find(" (");
  if (message.rfind(kPrefix, 0) == 0 && open != std::string::npos &&
      message.back() == ')') {
    const int arg = std::atoi(message.c_str() + std::strlen(kPrefix));
    const std::string detail =
        message.substr(open + 2, message.size() - open - 3);
    lua_pop(L, 1);
    return luaL_argerror(L, arg, detail.c_str());
  }
  luaL_where(L, 1);   // [error, where]
  lua_insert(L, -2);  // [where, error]
  lua_concat(L, 2);   // [where .. error]
  return lua_error(L);
}

// The C library's time() lags the precise clock by milliseconds: a run that
// starts right at its second would see the second before.
int luaPreciseTime(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushinteger(L, static_cast<lua_Integer>(timeutil::currentSeconds()));
    return 1;
  }
  luaL_checktype(L, 1, LUA_TTABLE);
  return callOriginal(L);
}

int luaPreciseDate(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    luaL_optstring(L, 1, "%c");
    lua_settop(L, 1);  // [format or nil]
    lua_pushinteger(L, static_cast<lua_Integer>(timeutil::currentSeconds()));
  }
  return callOriginal(L);
}

// Replaces table[name] (the table on top) with `fn`, closed over the old
// one when `keepOld`.
void replaceField(lua_State* L, const char* name, lua_CFunction fn,
                  bool keepOld) {
  if (keepOld) {
    lua_getfield(L, -1, name);   // [table, old]
    lua_pushcclosure(L, fn, 1);  // [table, new]
  } else {
    lua_pushcfunction(L, fn);  // [table, new]
  }
  lua_setfield(L, -2, name);  // [table]
}

}  // namespace

void adjustLibraries(lua_State* L) {
  lua_getglobal(L, "os");  // [os]
  replaceField(L, "setlocale", luaSetLocale, false);
  replaceField(L, "time", luaPreciseTime, true);
  replaceField(L, "date", luaPreciseDate, true);
  lua_pop(L, 1);                  // []
  lua_getglobal(L, "coroutine");  // [coroutine]
  replaceField(L, "running", luaRunning, false);
  replaceField(L, "isyieldable", luaIsYieldable, false);
  replaceField(L, "yield", luaYield, false);
  replaceField(L, "resume", luaResume, false);
  replaceField(L, "wrap", luaWrap, false);
  replaceField(L, "close", luaClose, false);
  lua_pop(L, 1);                       // []
  lua_getglobal(L, "package");         // [package]
  lua_pushcclosure(L, luaRequire, 1);  // [require]
  lua_setglobal(L, "require");         // []
}
