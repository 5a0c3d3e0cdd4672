// A run's own `cron` table and `print`: made at its start, in the globals
// only while it executes.
#pragma once

struct lua_State;

/// Makes the binder and keeps it in the registry; returns its reference.
/// Called once, protected, on the main thread, after cron.sleep's function
/// is installed.
int installBindings(lua_State* L);
/// The binder, from the registry, is called protected on the main thread
/// with [job name, logger (light userdata), timestamp]: it makes the run's
/// cron table, makes it and the job's print the globals, puts the refusing
/// os.exit in place, and returns [cron].
/// Makes the values at the two stack indices the globals cron and print.
/// Protected.
void setRunGlobals(lua_State* L, int cron, int print);
/// Makes the bindings kept under the two references the globals.
void switchBindingsIn(lua_State* L, int cronRef, int printRef);
/// Keeps the globals' cron and print as they are now under the two
/// references, making them when they are LUA_NOREF.
void switchBindingsOut(lua_State* L, int& cronRef, int& printRef);
