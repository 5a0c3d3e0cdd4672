// Log levels and console formats by name.
#include "log_level.h"

#include <cctype>
#include <stdexcept>
#include <string>

// Turns log levels into names, and words into levels or console formats, throwing on an unknown
// word. No state is kept between calls.
std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Off:
      break;
  }
  // Without a default case, a number cast to LogLevel that matches no enumerator also lands here.
  return "OFF";
}

LogLevel logLevelFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // std::tolower is undefined for negative values other than EOF, which a non-ASCII byte can be
    // where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  // Quotes the caller's spelling, not the lowered copy: "Loud" stays "Loud".
  throw std::invalid_argument("Unknown log level: " + std::string(text));
}

// Auto has no word here, so "auto" throws; so does "JSON", as case is not folded.
LogFormat logFormatFromString(std::string_view text) {
  if (text == "text") return LogFormat::Text;
  if (text == "json") return LogFormat::Json;
  if (text == "journal") return LogFormat::Journal;
  throw std::invalid_argument("Unknown log format: " + std::string(text));
}
