// The script commands that wait: os.execute, io.popen and its files, and
// cron.sleep. Called from a run's own coroutine they give way: the run
// yields to the loop with a continuation, and the loop resumes it once the
// command ended, the pipe is ready or the time is up. Called anywhere else
// (a coroutine the script made, a __close handler, a C boundary) they block
// the way plain Lua does, while still logging command output and honouring
// the run's deadline. lua_yieldk never returns to its caller; a blocking
// wait returns and the caller loops.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "lua_output.h"
#include "lua_runner_impl.h"
#include "process_tree.h"
#include "stop_signals.h"

const char* const kSleepKey = "tickwork.sleep";

namespace {

constexpr const char* kPipeMeta = "tickwork.pipe";
constexpr std::size_t kReadChunkBytes = 65536;
// A command line longer than this is logged in pieces.
constexpr std::size_t kMaxLineBytes = 65536;
constexpr auto kKillDelay = std::chrono::seconds(5);
// Lua's own limit on the length of a numeral read with "n".
constexpr std::size_t kMaxNumeralLength = 200;

// Raises the error that ends the current run (a time limit or a stop).
[[noreturn]] void raiseEnd(lua_State* L) {
  LuaRunner::Impl& runner = runnerOf(L);
  std::string message = "cut short at a stop";
  if (runner.current != nullptr) runner.mustEnd(*runner.current, message);
  luaL_error(L, "%s", message.c_str());
  std::abort();  // not reached: luaL_error does not return
}

// Waits until `fd` is ready for `events`. In a run's own coroutine this
// yields with continuation `k` and never returns; elsewhere it blocks and
// returns once the descriptor is ready.
void waitFd(lua_State* L, int fd, short events, lua_KFunction k,
            lua_KContext context) {
  LuaRunner::Impl& runner = runnerOf(L);
  if (Run* run = runner.yieldableRun(L)) {
    run->wait = WaitKind::Fd;
    const LuaRunner::RunId id = run->id;
    LuaRunner::Impl* impl = &runner;
    bool watching = false;
    try {
      run->fdWatch =
          std::make_unique<FdWatch>(runner.loop, fd, [impl, id](int) {
            const auto found = impl->runs.find(id);
            if (found != impl->runs.end()) impl->resume(*found->second);
          });
      watching = true;
    } catch (const std::exception&) {
      // Another run waits on this descriptor already; this one blocks.
    }
    if (watching) {
      run->fdWatch->start(events & POLLOUT ? FdWatch::kWritable
                                           : FdWatch::kReadable);
      lua_yieldk(L, 0, context, k);
    }
    run->wait = WaitKind::None;
  }
  if (!runner.blockingWait(fd, events, kNoDeadline)) raiseEnd(L);
}

// Waits for `child` to end and returns its wait status. In a run's own
// coroutine this yields with continuation `k` (which finds the status in
// the run's waitStatus) and never returns.
int waitChild(lua_State* L, std::uint64_t childId, lua_KFunction k,
              lua_KContext context) {
  LuaRunner::Impl& runner = runnerOf(L);
  for (;;) {
    Child* child = runner.findChild(childId);
    if (child == nullptr) return 0;  // not ours any more: nothing to report
    if (child->status) {
      child->claimed = false;
      const int status = *child->status;
      runner.forgetChildIfDone(childId);
      return status;
    }
    if (child->process.exited()) {
      runner.childExited(*child);
      continue;
    }
    if (Run* run = runner.yieldableRun(L)) {
      run->wait = WaitKind::Child;
      child->waiter = run->id;
      lua_yieldk(L, 0, context, k);
    }
    if (!runner.blockingWait(child->process.pidfd(), POLLIN, kNoDeadline)) {
      raiseEnd(L);
    }
  }
}

// os.execute's results from a wait status. luaL_execresult takes a stale
// errno for a failure of the call itself, so errno is cleared first.
int pushExitResult(lua_State* L, int status) {
  errno = 0;
  return luaL_execresult(L, status);
}

int waitStatusOfRun(lua_State* L) {
  Run* run = runnerOf(L).current;
  return run != nullptr ? run->waitStatus : 0;
}

// --- os.execute -----------------------------------------------------------

int executeDone(lua_State* L, int /*status*/, lua_KContext /*context*/) {
  return pushExitResult(L, waitStatusOfRun(L));
}

int luaExecute(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushboolean(L, ::access("/bin/sh", X_OK) == 0);  // a shell exists
    return 1;
  }
  const std::string command = luaL_checkstring(L, 1);
  LuaRunner::Impl& runner = runnerOf(L);
  int out[2];
  int err[2];
  if (!makePipe(out, true, false)) return luaL_execresult(L, -1);
  if (!makePipe(err, true, false)) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    errno = error;
    return luaL_execresult(L, -1);
  }
  Child* child =
      runner.spawn(command, {-1, out[1], err[1]},
                   {{out[0], LogLevel::Info}, {err[0], LogLevel::Warn}});
  ::close(out[1]);
  ::close(err[1]);
  if (child == nullptr) return luaL_execresult(L, -1);
  child->claimed = true;
  return pushExitResult(L, waitChild(L, child->id, executeDone, 0));
}

// --- os.getenv ------------------------------------------------------------

// The executing run's own variables first, as its commands see them; then
// the process's. Outside a run (a __gc), the process's alone.
int luaGetenv(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const Run* run = runnerOf(L).current;
  if (run != nullptr && run->env) {
    for (const auto& [variable, value] : *run->env) {
      if (variable == name) {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
      }
    }
  }
  const char* value = std::getenv(name);
  if (value == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushstring(L, value);
  }
  return 1;
}

// --- cron.sleep -----------------------------------------------------------

int sleepDone(lua_State*, int, lua_KContext) { return 0; }

int luaSleep(lua_State* L) {
  double seconds = luaL_checknumber(L, 1);
  if (!(seconds > 0)) seconds = 0;  // NaN and negatives: no wait
  LuaRunner::Impl& runner = runnerOf(L);
  const double limitNs = 9e18;
  const double ns = std::min(
      seconds * static_cast<double>(timeutil::kNanosPerSecond), limitNs);
  if (Run* run = runner.yieldableRun(L)) {
    run->wait = WaitKind::Sleep;
    const LuaRunner::RunId id = run->id;
    LuaRunner::Impl* impl = &runner;
    run->timer = std::make_unique<LoopTimer>(runner.loop, [impl, id] {
      const auto found = impl->runs.find(id);
      if (found != impl->runs.end()) impl->resume(*found->second);
    });
    run->timer->start(std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(ns / 1e6))));
    return lua_yieldk(L, 0, 0, sleepDone);
  }
  const std::int64_t until =
      stopsignals::steadyNowNs() + static_cast<std::int64_t>(ns);
  if (!runner.blockingWait(-1, 0, until)) raiseEnd(L);
  return 0;
}

// --- io.popen files -------------------------------------------------------

struct PipeFile {
  int fd = -1;  // our end, non-blocking
  bool forReading = true;
  std::string buffer;  // read, not yet taken by the script
  std::size_t offset = 0;
  bool atEnd = false;
  std::string pending;  // written by the script, not yet taken by the pipe
  std::uint64_t childId = 0;
  bool closed = false;
};

// The userdata holds a pointer to the file rather than the file itself: a
// script can reach __gc through debug.getmetatable and call it twice, and
// only a pointer can be cleared after the first.
struct PipeBox {
  PipeFile* file;
};

// What a collected pipe is to its methods: a closed file.
PipeFile& deadPipe() {
  static PipeFile dead = [] {
    PipeFile closed;
    closed.closed = true;
    return closed;
  }();
  return dead;
}

PipeFile& toPipe(lua_State* L, int index) {
  auto* box = static_cast<PipeBox*>(luaL_checkudata(L, index, kPipeMeta));
  return box->file != nullptr ? *box->file : deadPipe();
}

PipeFile& checkOpenPipe(lua_State* L, int index) {
  PipeFile& file = toPipe(L, index);
  if (file.closed) luaL_error(L, "attempt to use a closed file");
  return file;
}

// Lets go of the pipe without waiting for its command, which is reaped by
// the loop when it ends.
void dropPipe(lua_State* L, PipeFile& file) {
  if (file.closed) return;
  file.closed = true;
  closeFd(file.fd);
  LuaRunner::Impl& runner = runnerOf(L);
  if (Child* child = runner.findChild(file.childId)) {
    child->claimed = false;
    runner.forgetChildIfDone(file.childId);
  }
}

// Reads what the pipe has now: 1 data or its end, 0 nothing yet, -1 an
// error (errno set).
int fillPipe(PipeFile& file) {
  if (file.offset > 0 && file.offset * 2 >= file.buffer.size()) {
    file.buffer.erase(0, file.offset);
    file.offset = 0;
  }
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = ::read(file.fd, chunk, sizeof chunk);
    if (count > 0) {
      file.buffer.append(chunk, static_cast<std::size_t>(count));
      return 1;
    }
    if (count == 0) {
      file.atEnd = true;
      return 1;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// One value that a read format yields, planned before anything is taken.
struct Piece {
  enum Kind { Text, Numeral, Fail } kind = Text;
  std::size_t begin = 0;
  std::size_t length = 0;
  std::string numeral;
};

struct NeedMore {};

// Lua's own numeral reader (the "n" format) over the buffer: the same
// characters are taken and the same one is left as look-ahead.
std::size_t scanNumeral(const PipeFile& file, std::size_t from,
                        std::string& numeral) {
  std::size_t at = from;
  const auto peek = [&]() -> int {
    if (at < file.buffer.size())
      return static_cast<unsigned char>(file.buffer[at]);
    if (file.atEnd) return EOF;
    throw NeedMore{};
  };
  int c = peek();
  while (c != EOF && std::isspace(c)) {
    ++at;
    c = peek();
  }
  bool tooLong = false;
  const auto take = [&]() {
    if (numeral.size() >= kMaxNumeralLength) {
      tooLong = true;
      return false;
    }
    numeral += static_cast<char>(c);
    ++at;
    c = peek();
    return true;
  };
  const auto test2 = [&](const char* set) {
    return (c == set[0] || c == set[1]) && take();
  };
  const auto digits = [&](bool hex) {
    int count = 0;
    while ((hex ? std::isxdigit(c) : std::isdigit(c)) && take()) ++count;
    return count;
  };
  const char point[3] = {lua_getlocaledecpoint(), '.', '\0'};
  int count = 0;
  bool hex = false;
  test2("-+");
  if (test2("00")) {
    if (test2("xX")) {
      hex = true;
    } else {
      count = 1;
    }
  }
  count += digits(hex);
  if (test2(point)) count += digits(hex);
  if (count > 0 && test2(hex ? "pP" : "eE")) {
    test2("-+");
    digits(false);
  }
  if (tooLong) numeral.clear();
  return at - from;
}

// The planners of one read format each: from buffer position `at`, they
// fill `piece` and move `at` past what it takes. False when more data (or
// the end) is needed first.

// A count of bytes (stack index `arg`); 0 asks whether anything is left.
bool planBytes(lua_State* L, const PipeFile& file, int arg, std::size_t& at,
               Piece& piece) {
  const auto wanted = static_cast<std::size_t>(luaL_checkinteger(L, arg));
  const std::size_t available = file.buffer.size() - at;
  // read(0) asks whether a byte is left.
  const std::size_t needed = wanted == 0 ? 1 : wanted;
  if (available < needed && !file.atEnd) return false;
  if (available == 0) {
    piece.kind = Piece::Fail;
    return true;
  }
  piece.begin = at;
  piece.length = std::min(wanted, available);
  at += piece.length;
  return true;
}

bool planNumeral(lua_State* L, const PipeFile& file, std::size_t& at,
                 Piece& piece) {
  try {
    at += scanNumeral(file, at, piece.numeral);
  } catch (const NeedMore&) {
    return false;
  }
  // A failed numeral ends the read, as in Lua; what it took stays taken.
  if (lua_stringtonumber(L, piece.numeral.c_str()) == 0) {
    piece.kind = Piece::Fail;
  } else {
    lua_pop(L, 1);
    piece.kind = Piece::Numeral;
  }
  return true;
}

// "l" and, with `keepNewline`, "L".
bool planLine(const PipeFile& file, bool keepNewline, std::size_t& at,
              Piece& piece) {
  const std::size_t end = file.buffer.size();
  const std::size_t newline = file.buffer.find('\n', at);
  if (newline != std::string::npos) {
    piece.begin = at;
    piece.length = newline - at + (keepNewline ? 1 : 0);
    at = newline + 1;
  } else if (!file.atEnd) {
    return false;
  } else if (end > at) {
    piece.begin = at;
    piece.length = end - at;
    at = end;
  } else {
    piece.kind = Piece::Fail;
  }
  return true;
}

bool planRest(const PipeFile& file, std::size_t& at, Piece& piece) {
  if (!file.atEnd) return false;
  piece.begin = at;
  piece.length = file.buffer.size() - at;
  at = file.buffer.size();
  return true;
}

// Plans the formats at stack indices first..first+count-1 against the
// buffer. False when more data (or the end) is needed first.
bool planRead(lua_State* L, const PipeFile& file, int first, int count,
              std::vector<Piece>& pieces, std::size_t& taken) {
  std::size_t at = file.offset;
  pieces.clear();
  for (int arg = first; arg < first + count; ++arg) {
    Piece piece;
    bool planned = false;
    if (lua_type(L, arg) == LUA_TNUMBER) {
      planned = planBytes(L, file, arg, at, piece);
    } else {
      const char* format = luaL_checkstring(L, arg);
      if (*format == '*') ++format;  // Lua 5.1's spelling
      switch (*format) {
        case 'n':
          planned = planNumeral(L, file, at, piece);
          break;
        case 'l':
        case 'L':
          planned = planLine(file, *format == 'L', at, piece);
          break;
        case 'a':
          planned = planRest(file, at, piece);
          break;
        default:
          return luaL_argerror(L, arg, "invalid format") != 0;
      }
    }
    if (!planned) return false;
    pieces.push_back(std::move(piece));
    if (pieces.back().kind == Piece::Fail) break;
  }
  taken = at - file.offset;
  return true;
}

// Lua's file:read over the pipe: formats at first.., results pushed.
int readPipe(lua_State* L, PipeFile& file, int first, lua_KFunction k) {
  if (!file.forReading) {
    errno = EBADF;
    return luaL_fileresult(L, 0, nullptr);
  }
  if (lua_gettop(L) < first) lua_pushliteral(L, "l");  // the default format
  const int count = lua_gettop(L) - first + 1;
  std::vector<Piece> pieces;
  std::size_t taken = 0;
  while (!planRead(L, file, first, count, pieces, taken)) {
    const int filled = fillPipe(file);
    if (filled < 0) return luaL_fileresult(L, 0, nullptr);
    if (filled == 0) waitFd(L, file.fd, POLLIN, k, 0);
  }
  luaL_checkstack(L, count, "too many arguments");
  int pushed = 0;
  for (const Piece& piece : pieces) {
    ++pushed;
    if (piece.kind == Piece::Text) {
      lua_pushlstring(L, file.buffer.data() + piece.begin, piece.length);
    } else if (piece.kind == Piece::Numeral &&
               lua_stringtonumber(L, piece.numeral.c_str()) != 0) {
      // pushed by lua_stringtonumber
    } else {
      luaL_pushfail(L);
      break;
    }
  }
  file.offset += taken;
  return pushed;
}

int readK(lua_State* L, int, lua_KContext) {
  return readPipe(L, checkOpenPipe(L, 1), 2, readK);
}

int pipeRead(lua_State* L) { return readK(L, LUA_OK, 0); }

// The iterator of file:lines: upvalues 1 = the file, 2 = the format count,
// 3.. = the formats.
int linesK(lua_State* L, int, lua_KContext) {
  PipeFile& file = toPipe(L, lua_upvalueindex(1));
  if (file.closed) return luaL_error(L, "file is already closed");
  const int n = readPipe(L, file, 2, linesK);
  if (lua_toboolean(L, -n)) return n;
  if (n > 1) return luaL_error(L, "%s", lua_tostring(L, -n + 1));
  return 0;
}

int linesStep(lua_State* L) {
  const auto count = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  lua_settop(L, 1);
  luaL_checkstack(L, count, "too many arguments");
  for (int i = 1; i <= count; ++i) lua_pushvalue(L, lua_upvalueindex(2 + i));
  return linesK(L, LUA_OK, 0);
}

int pipeLines(lua_State* L) {
  checkOpenPipe(L, 1);
  const int count = lua_gettop(L) - 1;
  luaL_argcheck(L, count <= 250, 252, "too many arguments");
  lua_pushinteger(L, count);  // [file, formats..., count]
  lua_insert(L, 2);           // [file, count, formats...]
  lua_pushcclosure(L, linesStep, count + 2);
  return 1;
}

// Hands the script's pending writes to the pipe, waiting where it is full.
// Returns 0 when all went, or an errno.
int flushPipe(lua_State* L, PipeFile& file, lua_KFunction k,
              lua_KContext context) {
  while (!file.pending.empty()) {
    const ssize_t count =
        ::write(file.fd, file.pending.data(), file.pending.size());
    if (count > 0) {
      file.pending.erase(0, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFd(L, file.fd, POLLOUT, k, context);
    } else {
      const int error = errno;
      file.pending.clear();
      return error;
    }
  }
  return 0;
}

// Context 1: the arguments are already in `pending`.
int writeK(lua_State* L, int, lua_KContext context) {
  PipeFile& file = checkOpenPipe(L, 1);
  if (file.forReading) {
    errno = EBADF;
    return luaL_fileresult(L, 0, nullptr);
  }
  if (context == 0) {
    const int top = lua_gettop(L);
    for (int arg = 2; arg <= top; ++arg) {
      if (lua_type(L, arg) == LUA_TNUMBER) {
        appendNumber(L, arg, file.pending);
      } else {
        std::size_t length = 0;
        const char* text = luaL_checklstring(L, arg, &length);
        file.pending.append(text, length);
      }
    }
  }
  if (const int error = flushPipe(L, file, writeK, 1)) {
    errno = error;
    return luaL_fileresult(L, 0, nullptr);
  }
  lua_settop(L, 1);
  return 1;  // the file, as Lua's write returns it
}

int pipeWrite(lua_State* L) { return writeK(L, LUA_OK, 0); }

int flushK(lua_State* L, int, lua_KContext) {
  PipeFile& file = checkOpenPipe(L, 1);
  if (!file.forReading) {
    if (const int error = flushPipe(L, file, flushK, 0)) {
      errno = error;
      return luaL_fileresult(L, 0, nullptr);
    }
  }
  lua_settop(L, 1);
  return 1;
}

int pipeFlush(lua_State* L) { return flushK(L, LUA_OK, 0); }

// Context 0: flush and close our end first; 1: only the command's end is
// left to wait for; 2: the loop has just handed over its wait status.
int closeK(lua_State* L, int, lua_KContext context) {
  PipeFile& file = toPipe(L, 1);
  if (context == 2) return pushExitResult(L, waitStatusOfRun(L));
  if (context == 0) {
    if (file.closed) return luaL_error(L, "attempt to use a closed file");
    if (!file.forReading) flushPipe(L, file, closeK, 0);
    closeFd(file.fd);
    file.closed = true;
  }
  return pushExitResult(L, waitChild(L, file.childId, closeK, 2));
}

int pipeClose(lua_State* L) { return closeK(L, LUA_OK, 0); }

int pipeSeek(lua_State* L) {
  checkOpenPipe(L, 1);
  errno = ESPIPE;
  return luaL_fileresult(L, 0, nullptr);
}

int pipeSetvbuf(lua_State* L) {
  checkOpenPipe(L, 1);
  lua_pushboolean(L, 1);
  return 1;
}

int pipeGc(lua_State* L) {
  auto* box = static_cast<PipeBox*>(luaL_checkudata(L, 1, kPipeMeta));
  if (box->file == nullptr) return 0;
  dropPipe(L, *box->file);
  delete std::exchange(box->file, nullptr);
  return 0;
}

int pipeClosing(lua_State* L) {
  dropPipe(L, toPipe(L, 1));
  return 0;
}

int pipeToString(lua_State* L) {
  PipeFile& file = toPipe(L, 1);
  if (file.closed) {
    lua_pushliteral(L, "file (closed)");
  } else {
    lua_pushfstring(L, "file (%p)", static_cast<void*>(&file));
  }
  return 1;
}

// The pipes of io.popen's command: the data pipe, one end of which becomes
// the script's file, and the ones whose text is logged: the command's
// standard error and, when the script writes to it, its standard output.
struct PopenPipes {
  int data[2] = {-1, -1};
  int err[2] = {-1, -1};
  int out[2] = {-1, -1};

  // Our end of the data pipe is non-blocking; the command's end blocks.
  // False with errno set, and nothing left open, when one fails.
  bool make(bool forReading) {
    if (makePipe(data, forReading, !forReading) && makePipe(err, true, false) &&
        (forReading || makePipe(out, true, false))) {
      return true;
    }
    closeAll();
    return false;
  }

  void closeAll() {
    const int error = errno;
    for (int* fd : {&data[0], &data[1], &err[0], &err[1], &out[0], &out[1]}) {
      closeFd(*fd);
    }
    errno = error;
  }
};

// Starts `command` on `pipes`. Our end of the data pipe is left in
// `fd`; the command's ends are closed here and the logged ends belong to
// the child's pumps. Null with errno set, and nothing left open, on failure.
Child* startPiped(LuaRunner::Impl& runner, const std::string& command,
                  bool forReading, PopenPipes& pipes, int& fd) {
  ChildProcess::Stdio stdio;
  std::vector<std::pair<int, LogLevel>> pumps = {
      {pipes.err[0], LogLevel::Warn}};
  if (forReading) {
    stdio = {-1, pipes.data[1], pipes.err[1]};
  } else {
    stdio = {pipes.data[0], pipes.out[1], pipes.err[1]};
    pumps.push_back({pipes.out[0], LogLevel::Info});
  }
  Child* child = runner.spawn(command, stdio, pumps);
  // The pump ends are the child's now, or closed by a failed spawn.
  pipes.err[0] = pipes.out[0] = -1;
  if (forReading) {
    fd = std::exchange(pipes.data[0], -1);
  } else {
    fd = std::exchange(pipes.data[1], -1);
  }
  if (child == nullptr) closeFd(fd);
  pipes.closeAll();
  return child;
}

int luaPopen(lua_State* L) {
  const std::string command = luaL_checkstring(L, 1);
  const std::string mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, mode == "r" || mode == "w", 2, "invalid mode");
  const bool forReading = mode == "r";

  // Made before the command starts, so that running out of memory here
  // leaves no command behind.
  auto* box = static_cast<PipeBox*>(lua_newuserdatauv(L, sizeof(PipeBox), 0));
  box->file = nullptr;
  luaL_setmetatable(L, kPipeMeta);  // [..., file]
  try {
    box->file = new PipeFile();
  } catch (const std::bad_alloc&) {
  }
  if (box->file == nullptr) return luaL_error(L, "not enough memory");
  PipeFile* file = box->file;
  file->closed = true;  // until the command runs
  file->forReading = forReading;

  PopenPipes pipes;
  if (!pipes.make(forReading)) return luaL_fileresult(L, 0, command.c_str());
  Child* child = startPiped(runnerOf(L), command, forReading, pipes, file->fd);
  if (child == nullptr) return luaL_fileresult(L, 0, command.c_str());
  file->closed = false;
  file->childId = child->id;
  child->claimed = true;
  child->piped = true;
  return 1;
}

int installProtected(lua_State* L) {
  luaL_newmetatable(L, kPipeMeta);  // [meta]
  const luaL_Reg methods[] = {{"read", pipeRead},       {"lines", pipeLines},
                              {"write", pipeWrite},     {"flush", pipeFlush},
                              {"close", pipeClose},     {"seek", pipeSeek},
                              {"setvbuf", pipeSetvbuf}, {nullptr, nullptr}};
  luaL_newlib(L, methods);         // [meta, methods]
  lua_setfield(L, -2, "__index");  // [meta]
  const luaL_Reg meta[] = {{"__gc", pipeGc},
                           {"__close", pipeClosing},
                           {"__tostring", pipeToString},
                           {nullptr, nullptr}};
  luaL_setfuncs(L, meta, 0);
  lua_pop(L, 1);  // []

  lua_pushcfunction(L, luaSleep);
  lua_setfield(L, LUA_REGISTRYINDEX, kSleepKey);
  lua_getglobal(L, "os");  // [os]
  lua_pushcfunction(L, luaExecute);
  lua_setfield(L, -2, "execute");
  lua_pushcfunction(L, luaGetenv);
  lua_setfield(L, -2, "getenv");
  lua_getglobal(L, "io");  // [os, io]
  lua_pushcfunction(L, luaPopen);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 2);  // []
  return 0;
}

}  // namespace

void installCommands(lua_State* L) { installProtected(L); }

// --- Output pumps and children ---------------------------------------------

bool OutputPump::readAvailable(Logger& logger) {
  if (fd < 0) return false;
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count > 0) {
      partial.append(chunk, static_cast<std::size_t>(count));
      std::size_t begin = 0;
      for (std::size_t newline = partial.find('\n');
           newline != std::string::npos; newline = partial.find('\n', begin)) {
        logger.log(level, prefix + partial.substr(begin, newline - begin), job);
        begin = newline + 1;
      }
      partial.erase(0, begin);
      while (partial.size() >= kMaxLineBytes) {
        logger.log(level, prefix + partial.substr(0, kMaxLineBytes), job);
        partial.erase(0, kMaxLineBytes);
      }
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    finish(logger);
    return false;
  }
}

void OutputPump::finish(Logger& logger) {
  watch.reset();
  closeFd(fd);
  if (!partial.empty()) logger.log(level, prefix + partial, job);
  partial.clear();
}

Child* LuaRunner::Impl::spawn(
    const std::string& command, const ChildProcess::Stdio& stdio,
    const std::vector<std::pair<int, LogLevel>>& pumpFds) {
  // A command may read or append to the log file itself: it finds there
  // everything logged before it started.
  logger.writeBatch();
  const RunId run = current != nullptr ? current->id : 0;
  // The variables and folder of the run that starts it, never another
  // run's; a command started outside any run (a __gc) gets ours.
  std::vector<std::string> environment;
  if (current != nullptr && current->env) {
    environment.reserve(current->env->size() + 1);
    for (const auto& [name, value] : *current->env) {
      // The mark finds the run's commands at a time limit and a stop; a
      // job's own variable of that name must not hide them.
      if (name != kRunMarkVariable) environment.push_back(name + "=" + value);
    }
  }
  environment.push_back(std::string(kRunMarkVariable) + "=" + runMark(run));
  std::optional<ChildProcess> started = ChildProcess::spawnShell(
      command, stdio, environment,
      current != nullptr ? current->cwd : std::filesystem::path());
  if (!started) {
    const int error = errno;
    for (const auto& [fd, level] : pumpFds) ::close(fd);
    errno = error;
    return nullptr;
  }
  auto owned = std::make_unique<Child>(std::move(*started));
  Child& child = *owned;
  child.id = nextChildId++;
  child.owner = run;
  child.startedBy = run;
  const std::string& job = current != nullptr ? current->jobName : lastJobName;
  const std::string prefix = "[" + job + "] ";
  const std::uint64_t id = child.id;
  for (const auto& [fd, level] : pumpFds) {
    auto pump = std::make_unique<OutputPump>();
    pump->fd = fd;
    pump->level = level;
    pump->prefix = prefix;
    pump->job = job;
    OutputPump* raw = pump.get();
    pump->watch = std::make_unique<FdWatch>(loop, fd, [this, id, raw](int) {
      if (!raw->readAvailable(logger)) forgetChildIfDone(id);
    });
    pump->watch->start(FdWatch::kReadable);
    child.pumps.push_back(std::move(pump));
  }
  child.exitWatch =
      std::make_unique<FdWatch>(loop, child.process.pidfd(), [this, id](int) {
        if (Child* ended = findChild(id)) childExited(*ended);
      });
  child.exitWatch->start(FdWatch::kReadable);
  children.emplace(id, std::move(owned));
  return &child;
}

Child* LuaRunner::Impl::findChild(std::uint64_t id) {
  const auto found = children.find(id);
  return found == children.end() ? nullptr : found->second.get();
}

void LuaRunner::Impl::childExited(Child& child) {
  if (child.process.reaped()) return;
  if (child.ending && !child.killed) {
    // Its group had SIGTERM; what else is left of it gets SIGKILL now, and
    // the leader stays unreaped until then, so that its number (the
    // group's) cannot be recycled meanwhile.
    child.killed = true;
    child.killTimer.reset();
    child.process.signalGroup(SIGKILL);
    signalDescendants(child.startedBy, SIGKILL);
  }
  for (auto& pump : child.pumps) pump->readAvailable(logger);
  const std::optional<int> status = child.process.tryReap();
  if (!status) return;  // woken early; the watch stays
  child.status = status;
  child.exitWatch.reset();
  const std::uint64_t id = child.id;
  if (child.waiter != 0) {
    const auto found = runs.find(child.waiter);
    child.waiter = 0;
    if (found != runs.end()) {
      child.claimed = false;
      found->second->waitStatus = *status;
      resume(*found->second);
    }
  }
  forgetChildIfDone(id);
}

void LuaRunner::Impl::endChild(Child& child) {
  child.waiter = 0;
  // Nobody waits in os.execute for it any more; a pipe file may still ask
  // for its status when it is closed.
  if (!child.piped) child.claimed = false;
  if (child.process.reaped() || child.ending) return;
  child.ending = true;
  child.process.signalGroup(SIGTERM);
  const std::uint64_t id = child.id;
  child.killTimer = std::make_unique<LoopTimer>(loop, [this, id] {
    Child* late = findChild(id);
    if (late == nullptr) return;
    late->killed = true;
    signalDescendants(late->startedBy, SIGKILL);
    late->process.signalGroup(SIGKILL);
    if (late->exitWatch) late->exitWatch->start(FdWatch::kReadable);
    if (late->process.exited()) childExited(*late);
  });
  child.killTimer->start(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKillDelay));
}

void LuaRunner::Impl::forgetChildIfDone(std::uint64_t id) {
  Child* child = findChild(id);
  if (child == nullptr || !child->process.reaped() || child->claimed) return;
  for (const auto& pump : child->pumps) {
    if (pump->fd >= 0) return;
  }
  children.erase(id);
}

std::string LuaRunner::Impl::runMark(RunId id) const {
  // Our pid first: a command may run another tickwork, whose runs count
  // from 1 too.
  return std::to_string(::getpid()) + "." + std::to_string(id);
}

void LuaRunner::Impl::signalDescendants(RunId id, int signal) {
  // Only a command the runner started carries a run's mark, and the
  // processes it made: before the first, /proc has nothing to show.
  if (nextChildId == 1) return;
  std::vector<pid_t> targets;
  for (const auto& [childId, child] : children) {
    if ((id != 0 && child->startedBy != id) || child->process.reaped()) {
      continue;
    }
    const std::vector<pid_t> below =
        proctree::descendantsOf(child->process.pid());
    targets.insert(targets.end(), below.begin(), below.end());
  }
  const std::string mark = runMark(id);
  const std::string ours = std::to_string(::getpid()) + ".";
  for (const pid_t pid : proctree::childrenOf(::getpid())) {
    if (ChildProcess::isLiveCommand(pid)) continue;
    const std::optional<std::string> found =
        proctree::startingEnvironment(pid, kRunMarkVariable);
    if (!found || !(id == 0 ? found->starts_with(ours) : *found == mark)) {
      continue;
    }
    targets.push_back(pid);
    const std::vector<pid_t> below = proctree::descendantsOf(pid);
    targets.insert(targets.end(), below.begin(), below.end());
  }
  // Each by itself and its group: a process that made a group of its own
  // may have children not yet listed.
  for (const pid_t pid : targets) {
    ::kill(pid, signal);
    if (::getpgid(pid) == pid) ::kill(-pid, signal);
  }
}

void LuaRunner::Impl::endDescendants(RunId id) {
  signalDescendants(id, SIGTERM);
  auto timer = std::make_unique<LoopTimer>(loop, [this, id] {
    signalDescendants(id, SIGKILL);
    // A timer may go inside its own callback: libuv frees it later.
    descendantKills.erase(id);
  });
  timer->start(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKillDelay));
  descendantKills[id] = std::move(timer);
}

bool LuaRunner::Impl::blockingWait(int fd, short events, std::int64_t untilNs) {
  std::vector<pollfd> fds;
  std::vector<std::pair<OutputPump*, std::uint64_t>> pumps;
  std::vector<std::uint64_t> ended;
  for (;;) {
    std::int64_t deadline = untilNs;
    if (current != nullptr) {
      std::string message;
      if (mustEnd(*current, message)) return false;
      deadline = std::min(deadline, effectiveDeadline(*current));
    }
    const std::int64_t now = stopsignals::steadyNowNs();
    if (now >= untilNs) return true;
    fds.clear();
    pumps.clear();
    if (fd >= 0) fds.push_back({fd, events, 0});
    // Every command's output is drained meanwhile: a full pipe would stop
    // the command this wait may be waiting for.
    for (auto& [id, child] : children) {
      for (auto& pump : child->pumps) {
        if (pump->fd < 0) continue;
        fds.push_back({pump->fd, POLLIN, 0});
        pumps.push_back({pump.get(), id});
      }
    }
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const std::int64_t leftMs = (deadline - now + 999'999) / 1'000'000;
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(leftMs, 0, 60'000));
    }
    // EINTR (a stop signal, say) only brings the checks above round again.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) continue;
    const std::size_t first = fd >= 0 ? 1 : 0;
    ended.clear();
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [pump, id] = pumps[i - first];
      if (!pump->readAvailable(logger)) ended.push_back(id);
    }
    for (std::uint64_t id : ended) forgetChildIfDone(id);
    if (fd >= 0 && fds[0].revents != 0) return true;
  }
}
