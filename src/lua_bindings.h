// A run's own `cron` table and `print`: made at its start, in the globals
// only while it executes.
#pragma once

#include <cstdint>

struct lua_State;

/// Pushes what bindRun reads as upvalues and returns how many: the C
/// function that calls bindRun must be a closure of exactly these
/// (lua_pushcclosure). Called once, protected, on the main thread, after
/// cron.sleep's function is installed.
int pushBindingUpvalues(lua_State* L);
/// Called from such a closure, protected, on the main thread, with the job
/// name, the logger (light userdata) and the timestamp at stack indices 1
/// to 3 (anything above goes): makes the run's cron table with the job's
/// maker (the one under `makerRef`, or a new one when that is LUA_NOREF),
/// makes it and the job's print the globals, puts the refusing os.exit in
/// place, and leaves [name, logger, stamp, cron]. Returns the maker's
/// reference.
int bindRun(lua_State* L, int makerRef);
/// The same without a protected C call of its own, for the common case:
/// when neither the globals nor os has a metatable, pushes the job's maker
/// (under `makerRef`) and its arguments, [maker, stamp, G, os], for the
/// caller to call protected with no results, and returns true; otherwise
/// pushes nothing and returns false. `osKey` is the reference of the
/// string "os". Allocates nothing.
bool bindPlainRun(lua_State* L, int makerRef, std::int64_t stamp, int osKey);
/// Makes the values at the two stack indices the globals cron and print.
/// Protected.
void setRunGlobals(lua_State* L, int cron, int print);
/// Makes the bindings kept under the two references the globals.
void switchBindingsIn(lua_State* L, int cronRef, int printRef);
/// Keeps the globals' cron and print as they are now under the two
/// references, making them when they are LUA_NOREF.
void switchBindingsOut(lua_State* L, int& cronRef, int& printRef);
