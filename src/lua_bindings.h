// A run's own `cron` table and `print`: made at its start, in the globals
// only while it executes.
#pragma once

struct lua_State;

/// Called protected with [job name, logger (light userdata), timestamp];
/// returns [cron, print], and puts the refusing os.exit in place.
int makeBindings(lua_State* L);
/// Makes the values at the two stack indices the globals cron and print.
/// Protected.
void setRunGlobals(lua_State* L, int cron, int print);
/// Makes the bindings kept under the two references the globals.
void switchBindingsIn(lua_State* L, int cronRef, int printRef);
/// Keeps the globals' cron and print as they are now under the two
/// references, making them when they are LUA_NOREF.
void switchBindingsOut(lua_State* L, int& cronRef, int& printRef);
