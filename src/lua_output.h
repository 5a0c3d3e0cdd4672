// What a run writes through io.write, io.stdout, io.stderr and io.output():
// lines for the log with the job's prefix, standard output at Info and
// standard error at Warn, as the lines of the commands it starts.
#pragma once

#include <string>
#include <string_view>

struct lua_State;
class Logger;

/// One run's output that waits for its line end, and the file io.write
/// writes to while the run has chosen one with io.output(file).
struct RunOutput {
  std::string partial[2];  // standard output, standard error
  int outputRef = -2;      // LUA_NOREF: the run's own standard output

  /// The end of the run: what is left without a line end is logged as a
  /// last line, and the chosen output file is let go.
  void finish(lua_State* L, Logger& logger, std::string_view jobName);
};

/// Replaces io.write, io.output, io.close, io.type, io.stdout and io.stderr
/// so that writes to the standard streams are logged; writes to files a
/// script opened are left to Lua. Called once, protected, on the main
/// thread, after the standard libraries are open.
void installOutputCapture(lua_State* L);

/// Appends the number at stack index `arg` as file:write writes it.
void appendNumber(lua_State* L, int arg, std::string& text);
