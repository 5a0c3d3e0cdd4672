// The replacement of Lua's io output functions: a run's writes to the
// standard streams become log lines of that run.
//
// io.stdout and io.stderr are objects of our own (kStreamType) with the
// methods of a file; io.write, io.flush, io.output, io.close and io.type
// know them and hand everything else to Lua's own io library, so a script
// that writes to a file it opened, or makes one the default output, works
// as in Lua. Several runs take turns on the one state, so what waits for
// its line end, and the default output a run chose, belong to the run
// (Run::output); code that runs outside any run (a finaliser) logs at once
// under the job that ran last.
//
// These functions raise Lua errors only through luaL_* calls; the logger's
// C++ exceptions (memory) are caught and turned into Lua errors after the
// catch block, as the runner's other bindings do.
#include "lua_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "logger.h"
#include "lua_runner_impl.h"

// Appends the number at `arg` as file:write writes it (Lua's own formats).
void appendNumber(lua_State* L, int arg, std::string& text) {
  char number[64];
  const int length =
      lua_isinteger(L, arg)
          ? std::snprintf(number, sizeof number, LUA_INTEGER_FMT,
                          static_cast<LUAI_UACINT>(lua_tointeger(L, arg)))
          : std::snprintf(number, sizeof number, LUA_NUMBER_FMT,
                          static_cast<LUAI_UACNUMBER>(lua_tonumber(L, arg)));
  if (length > 0) text.append(number, static_cast<std::size_t>(length));
}

namespace {

constexpr const char* kStreamType = "tickwork.OutputStream";

// Registry keys (their addresses): the two stream objects, the default
// output outside any run, and Lua's own io.open, io.close and io.type.
char g_stdoutKey;
char g_stderrKey;
char g_defaultOutputKey;
char g_ioOpenKey;
char g_ioCloseKey;
char g_ioTypeKey;

enum StreamIndex : int { kStdout = 0, kStderr = 1 };

struct StreamBox {
  int index = kStdout;
};

// The stream at `arg`, or null when it is something else.
StreamBox* streamAt(lua_State* L, int arg) {
  return static_cast<StreamBox*>(luaL_testudata(L, arg, kStreamType));
}

// Appends `text` to `partial` and logs every line it completes, then what
// has grown past the longest line.
void logLines(Logger& logger, int index, std::string_view jobName,
              std::string& partial, std::string_view text) {
  const LogLevel level = index == kStderr ? LogLevel::Warn : LogLevel::Info;
  partial.append(text);
  std::string prefix;
  prefix.reserve(jobName.size() + 3);
  prefix.append("[").append(jobName).append("] ");
  std::size_t begin = 0;
  for (std::size_t newline = partial.find('\n'); newline != std::string::npos;
       newline = partial.find('\n', begin)) {
    logger.log(level, prefix + partial.substr(begin, newline - begin), jobName);
    begin = newline + 1;
  }
  partial.erase(0, begin);
  // A line longer than a log message may be goes in pieces that fit, so
  // that none of it is cut.
  const std::size_t piece = Logger::kMaxMessageBytes - prefix.size();
  while (partial.size() >= piece) {
    logger.log(level, prefix + partial.substr(0, piece), jobName);
    partial.erase(0, piece);
  }
}

// Writes the values at first..top to stream `index` the way Lua's
// file:write formats them; raises for a value that is no string or number.
void writeValues(lua_State* L, int index, int first) {
  std::string text;
  const int top = lua_gettop(L);
  for (int arg = first; arg <= top; ++arg) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
      appendNumber(L, arg, text);
    } else {
      std::size_t length = 0;
      const char* bytes = luaL_checklstring(L, arg, &length);
      text.append(bytes, length);
    }
  }
  LuaRunner::Impl& runner = runnerOf(L);
  bool failed = false;
  try {
    if (Run* run = runner.current) {
      logLines(runner.logger, index, run->jobName, run->output.partial[index],
               text);
    } else {
      // Outside a run nothing waits: what has no line end is a line now.
      std::string partial;
      logLines(runner.logger, index, runner.lastJobName, partial, text);
      if (!partial.empty())
        logLines(runner.logger, index, runner.lastJobName, partial, "\n");
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) luaL_error(L, "not enough memory to log the output");
}

void pushStream(lua_State* L, int index) {
  lua_rawgetp(L, LUA_REGISTRYINDEX,
              index == kStderr ? &g_stderrKey : &g_stdoutKey);
}

// Pushes the output io.write writes to now: the run's choice, or its
// standard output.
void pushDefaultOutput(lua_State* L) {
  Run* run = runnerOf(L).current;
  if (run != nullptr) {
    if (run->output.outputRef == LUA_NOREF) {
      pushStream(L, kStdout);
    } else {
      lua_rawgeti(L, LUA_REGISTRYINDEX, run->output.outputRef);
    }
    return;
  }
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &g_defaultOutputKey) == LUA_TNIL) {
    lua_pop(L, 1);
    pushStream(L, kStdout);
  }
}

// Makes the value on top (popped) the output io.write writes to.
void setDefaultOutput(lua_State* L) {
  Run* run = runnerOf(L).current;
  const StreamBox* box = streamAt(L, -1);
  if (run == nullptr) {
    if (box != nullptr && box->index == kStdout) {
      lua_pop(L, 1);
      lua_pushnil(L);
    }
    lua_rawsetp(L, LUA_REGISTRYINDEX, &g_defaultOutputKey);
    return;
  }
  if (box != nullptr && box->index == kStdout) {
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, run->output.outputRef);
    run->output.outputRef = LUA_NOREF;
    return;
  }
  if (run->output.outputRef == LUA_NOREF) {
    run->output.outputRef = luaL_ref(L, LUA_REGISTRYINDEX);
  } else {
    lua_rawseti(L, LUA_REGISTRYINDEX, run->output.outputRef);
  }
}

// Calls method `name` of the file at `arg` with the values after it, and
// returns what it returns.
int callFileMethod(lua_State* L, int arg, const char* name) {
  const int count = lua_gettop(L) - arg;  // values after the file
  lua_getfield(L, arg, name);             // [..., file, values, method]
  lua_insert(L, arg);                     // [..., method, file, values]
  const int base = arg - 1;
  lua_call(L, count + 1, LUA_MULTRET);
  return lua_gettop(L) - base;
}

// --- The stream objects' methods ---------------------------------------

int streamWrite(lua_State* L) {
  const StreamBox* box =
      static_cast<StreamBox*>(luaL_checkudata(L, 1, kStreamType));
  writeValues(L, box->index, 2);
  lua_settop(L, 1);  // [stream]: Lua's write returns the file
  return 1;
}

int streamTrue(lua_State* L) {
  luaL_checkudata(L, 1, kStreamType);
  lua_pushboolean(L, 1);
  return 1;
}

// What Lua says when a standard file is closed.
int streamNoClose(lua_State* L) {
  luaL_checkudata(L, 1, kStreamType);
  lua_pushnil(L);
  lua_pushliteral(L, "cannot close standard file");
  return 2;
}

// Seeking and reading fail as on a pipe and on an output stream.
int streamSeek(lua_State* L) {
  luaL_checkudata(L, 1, kStreamType);
  errno = ESPIPE;
  return luaL_fileresult(L, 0, nullptr);
}

int streamRead(lua_State* L) {
  luaL_checkudata(L, 1, kStreamType);
  errno = EBADF;
  return luaL_fileresult(L, 0, nullptr);
}

int streamToString(lua_State* L) {
  const StreamBox* box =
      static_cast<StreamBox*>(luaL_checkudata(L, 1, kStreamType));
  lua_pushstring(L, box->index == kStderr ? "file (stderr)" : "file (stdout)");
  return 1;
}

// --- The io functions ----------------------------------------------------

// A default output the script closed is refused as Lua refuses it, before
// its write method would say less (and name no line).
void checkDefaultOpen(lua_State* L, int arg) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &g_ioTypeKey);  // [..., type]
  lua_pushvalue(L, arg);
  lua_call(L, 1, 1);  // [..., kind]
  const char* kind = lua_tostring(L, -1);
  const bool closed = kind != nullptr && std::strcmp(kind, "closed file") == 0;
  lua_pop(L, 1);
  if (closed) luaL_error(L, "default output file is closed");
}

int ioWrite(lua_State* L) {
  pushDefaultOutput(L);  // [values, output]
  if (const StreamBox* box = streamAt(L, -1)) {
    const int index = box->index;
    lua_pop(L, 1);  // [values]: numbered from 1 in messages, as in Lua
    writeValues(L, index, 1);
    lua_settop(L, 0);
    pushStream(L, index);  // [output]
    return 1;
  }
  lua_insert(L, 1);  // [output, values]
  checkDefaultOpen(L, 1);
  return callFileMethod(L, 1, "write");
}

int ioFlush(lua_State* L) {
  lua_settop(L, 0);
  pushDefaultOutput(L);  // [output]
  if (streamAt(L, 1) != nullptr) {
    lua_pushboolean(L, 1);
    return 1;
  }
  checkDefaultOpen(L, 1);
  return callFileMethod(L, 1, "flush");
}

int ioOutput(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) {
    if (lua_type(L, 1) == LUA_TSTRING) {
      // As Lua opens it: for writing, truncated.
      lua_rawgetp(L, LUA_REGISTRYINDEX, &g_ioOpenKey);  // [name, open]
      lua_pushvalue(L, 1);
      lua_pushliteral(L, "w");  // [name, open, name, "w"]
      lua_call(L, 2, 2);        // [name, file or nil, message]
      if (lua_isnil(L, 2)) {
        return luaL_error(L, "cannot open file '%s' (%s)", lua_tostring(L, 1),
                          luaL_optstring(L, 3, "unknown error"));
      }
      lua_pop(L, 1);  // [name, file]
      lua_replace(L, 1);
    } else if (streamAt(L, 1) == nullptr) {
      lua_rawgetp(L, LUA_REGISTRYINDEX, &g_ioTypeKey);  // [file, type]
      lua_pushvalue(L, 1);
      lua_call(L, 1, 1);  // [file, kind]
      const char* kind = lua_tostring(L, -1);
      if (kind == nullptr || std::string_view(kind) != "file") {
        return luaL_typeerror(L, 1, "FILE*");
      }
    }
    lua_settop(L, 1);  // [file]
    setDefaultOutput(L);
  }
  lua_settop(L, 0);
  pushDefaultOutput(L);
  return 1;
}

int ioClose(lua_State* L) {
  if (lua_isnone(L, 1)) pushDefaultOutput(L);  // [file]
  if (streamAt(L, 1) != nullptr) {
    lua_settop(L, 1);
    return streamNoClose(L);
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &g_ioCloseKey);  // [file, close]
  lua_insert(L, 1);                                  // [close, file, ...]
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

int ioType(lua_State* L) {
  luaL_checkany(L, 1);
  if (streamAt(L, 1) != nullptr) {
    lua_pushliteral(L, "file");
    return 1;
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &g_ioTypeKey);  // [value, type]
  lua_insert(L, 1);                                 // [type, value]
  lua_call(L, 1, 1);
  return 1;
}

// Makes stream `index` and keeps it in the registry; leaves it on the
// stack.
void makeStream(lua_State* L, int index, void* key) {
  auto* box =
      static_cast<StreamBox*>(lua_newuserdatauv(L, sizeof(StreamBox), 0));
  box->index = index;
  luaL_setmetatable(L, kStreamType);  // [..., stream]
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

}  // namespace

void RunOutput::finish(lua_State* L, Logger& logger, std::string_view jobName) {
  for (int index : {kStdout, kStderr}) {
    if (!partial[index].empty()) {
      logLines(logger, index, jobName, partial[index], "\n");
    }
  }
  if (outputRef != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, outputRef);
    outputRef = LUA_NOREF;
  }
}

void installOutputCapture(lua_State* L) {
  static const luaL_Reg kMethods[] = {
      {"write", streamWrite},   {"flush", streamTrue}, {"setvbuf", streamTrue},
      {"close", streamNoClose}, {"seek", streamSeek},  {"read", streamRead},
      {"lines", streamRead},    {nullptr, nullptr}};
  luaL_newmetatable(L, kStreamType);  // [meta]
  luaL_newlib(L, kMethods);           // [meta, methods]
  lua_setfield(L, -2, "__index");     // [meta]
  lua_pushcfunction(L, streamToString);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);  // []

  lua_getglobal(L, "io");  // [io]
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "open");  // [io, open]
  lua_rawsetp(L, LUA_REGISTRYINDEX, &g_ioOpenKey);
  lua_getfield(L, -1, "close");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &g_ioCloseKey);
  lua_getfield(L, -1, "type");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &g_ioTypeKey);  // [io]
  makeStream(L, kStdout, &g_stdoutKey);             // [io, stdout]
  lua_setfield(L, -2, "stdout");
  makeStream(L, kStderr, &g_stderrKey);  // [io, stderr]
  lua_setfield(L, -2, "stderr");
  const luaL_Reg functions[] = {{"write", ioWrite},   {"flush", ioFlush},
                                {"output", ioOutput}, {"close", ioClose},
                                {"type", ioType},     {nullptr, nullptr}};
  luaL_setfuncs(L, functions, 0);  // [io]
  lua_pop(L, 1);                   // []
}
