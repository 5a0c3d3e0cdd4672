#include "logger.h"

#include <cctype>
#include <stdexcept>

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
  return "OFF";
}

LogLevel logLevelFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  throw std::invalid_argument("Unknown log level: " + std::string(text));
}

std::string levelBadge(LogLevel level) {
  std::string badge(logLevelName(level));
  badge.resize(5, ' ');
  return badge;
}

TextStyle levelStyle(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
      return {Color::BrightBlack, Color::Default, false};
    case LogLevel::Info:
      return {Color::BrightCyan, Color::Default, false};
    case LogLevel::Warn:
      return {Color::BrightYellow, Color::Default, true};
    case LogLevel::Error:
      return {Color::BrightRed, Color::Default, true};
    case LogLevel::Off:
      break;
  }
  return console::kPlain;
}
