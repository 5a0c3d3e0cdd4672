// The command line: options record, parser and usage text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "logger.h"

struct CommandLineOptions {
  std::filesystem::path configPath{"jobs.json"};
  std::filesystem::path logFile{"logs/tickwork.log"};
  LogLevel logLevel = LogLevel::Info;
  std::string runJob;  // empty: --run was not given
  bool color = true;
  bool list = false;
  bool validate = false;
  bool once = false;
  bool help = false;
  bool version = false;
};

/// `args` are the process arguments after the program name. Throws
/// std::invalid_argument whose message is the whole complaint.
CommandLineOptions parseCommandLine(const std::vector<std::string>& args);

std::string helpText();
