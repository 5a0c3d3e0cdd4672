// The command line: options record, parser and usage text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log_level.h"

struct LedgerOptions;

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

  // Output and logging.
  bool json = false;  // --list, --validate, --history as JSON documents
  LogFormat logFormat = LogFormat::Auto;

  // Scheduling.
  // Grace for running runs at a stop; unset: the runner's default.
  std::optional<double> stopTimeoutSeconds;
  bool watch = true;           // reload when the jobs file changes
  bool insecureFiles = false;  // run files others could have changed

  // --next: the next runs of one expression; no jobs file is read.
  bool next = false;
  std::string nextExpression;
  std::string zone;       // IANA zone name; empty: the local zone
  std::string fromTime;   // "YYYY-MM-DD HH:MM:SS"; empty: now
  std::size_t count = 0;  // --next and --history; 0: the mode's default

  // The run ledger: a SQLite file, or a postgresql:// connection string.
  std::string ledger{"tickwork.db"};
  bool useLedger = true;
  std::size_t ledgerKeep = 1000;  // runs kept per job
  bool history = false;
  std::string historyJob;  // empty: every job
  bool hosts = false;
  double claimWindowSeconds = 5.0;
  double leaseSeconds = 30.0;
  double claimTimeoutSeconds = 2.0;  // a fleet's claim unanswered: no run

  // The HTTP endpoint of scheduler mode: off unless --http is given.
  std::string http;           // ADDRESS:PORT or PORT, as given
  std::string httpTokenFile;  // empty: no token (loopback only)
};

/// `args` are the process arguments after the program name. Throws
/// std::invalid_argument whose message is the whole complaint.
CommandLineOptions parseCommandLine(const std::vector<std::string>& args);

/// The ledger options of a command line; the clock is the system's.
LedgerOptions ledgerOptionsFrom(const CommandLineOptions& options);

std::string helpText();
