// The log levels and console formats, by value and by name: what the
// command line chooses and the logger obeys.
#pragma once

#include <cstdint>
#include <string_view>

enum class LogLevel : std::int32_t { Trace, Debug, Info, Warn, Error, Off };

/// "TRACE" … "ERROR"; "OFF" for Off and any value outside the scale.
std::string_view logLevelName(LogLevel level);

/// Case-insensitive: trace, debug, info, warn, warning, error, off. Throws
/// std::invalid_argument "Unknown log level: <text>".
LogLevel logLevelFromString(std::string_view text);

/// How console lines are written. Auto is Journal when JOURNAL_STREAM names
/// standard output or standard error, and Text otherwise.
enum class LogFormat : std::int32_t { Auto, Text, Json, Journal };

/// "text", "json" or "journal", exactly. Throws std::invalid_argument
/// "Unknown log format: <text>".
LogFormat logFormatFromString(std::string_view text);
