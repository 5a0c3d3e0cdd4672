#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ledger.h"
#include "lua_runner.h"

namespace {

// Moves `index` onto the option's value and returns it; the value is taken
// verbatim, dashes and all.
std::string requireValue(const std::vector<std::string>& args,
                         std::size_t& index, std::string_view option) {
  if (index + 1 < args.size()) {
    ++index;
    return args[index];
  }
  throw std::invalid_argument("Missing value for " + std::string(option));
}

[[noreturn]] void invalidValue(std::string_view option,
                               std::string_view value) {
  throw std::invalid_argument("Invalid value for " + std::string(option) +
                              ": " + std::string(value));
}

// A number of seconds, fractions allowed, never negative; zero only where
// `allowZero` says it means something.
double requireSeconds(const std::vector<std::string>& args, std::size_t& index,
                      std::string_view option, bool allowZero) {
  const std::string value = requireValue(args, index, option);
  double seconds = 0.0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, seconds);
  if (value.empty() || error != std::errc() || stop != end ||
      !std::isfinite(seconds) || seconds < 0.0 ||
      (!allowZero && seconds == 0.0)) {
    invalidValue(option, value);
  }
  return seconds;
}

std::size_t requireCount(const std::vector<std::string>& args,
                         std::size_t& index, std::string_view option) {
  const std::string value = requireValue(args, index, option);
  std::size_t count = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, count);
  if (value.empty() || error != std::errc() || stop != end || count == 0) {
    invalidValue(option, value);
  }
  return count;
}

// "YYYY-MM-DD HH:MM:SS" with every field in its range; the calendar check
// (30 February) is left to the conversion.
bool isDateTimeText(std::string_view text) {
  if (text.size() != 19) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != ' ') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      default:
        if (!digit) return false;
    }
  }
  const auto field = [&](std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const int month = field(5), day = field(8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         field(11) <= 23 && field(14) <= 59 && field(17) <= 59;
}

}  // namespace

CommandLineOptions parseCommandLine(const std::vector<std::string>& args) {
  CommandLineOptions options;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string& arg = args[index];
    if (arg == "-c" || arg == "--config") {
      options.configPath = requireValue(args, index, arg);
    } else if (arg == "-l" || arg == "--log-file") {
      options.logFile = requireValue(args, index, arg);
    } else if (arg == "--log-level") {
      options.logLevel = logLevelFromString(requireValue(args, index, arg));
    } else if (arg == "--no-color") {
      options.color = false;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--validate") {
      options.validate = true;
    } else if (arg == "-r" || arg == "--run") {
      options.runJob = requireValue(args, index, arg);
    } else if (arg == "-o" || arg == "--once") {
      options.once = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-v" || arg == "--version") {
      options.version = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--log-format") {
      options.logFormat = logFormatFromString(requireValue(args, index, arg));
    } else if (arg == "--stop-timeout") {
      options.stopTimeoutSeconds = requireSeconds(args, index, arg, true);
    } else if (arg == "--no-watch") {
      options.watch = false;
    } else if (arg == "--insecure-files") {
      options.insecureFiles = true;
    } else if (arg == "--next") {
      options.next = true;
      options.nextExpression = requireValue(args, index, arg);
    } else if (arg == "--zone") {
      options.zone = requireValue(args, index, arg);
    } else if (arg == "--from") {
      options.fromTime = requireValue(args, index, arg);
      if (!isDateTimeText(options.fromTime))
        invalidValue(arg, options.fromTime);
    } else if (arg == "--count") {
      options.count = requireCount(args, index, arg);
    } else if (arg == "--ledger") {
      options.ledger = requireValue(args, index, arg);
      if (options.ledger.empty()) invalidValue(arg, options.ledger);
      options.useLedger = true;
    } else if (arg == "--no-ledger") {
      options.useLedger = false;
    } else if (arg == "--ledger-keep") {
      options.ledgerKeep = requireCount(args, index, arg);
    } else if (arg == "--history") {
      options.history = true;
      // The job name is optional: the next argument is taken only when it
      // is not an option.
      if (index + 1 < args.size() && !args[index + 1].starts_with('-')) {
        options.historyJob = args[++index];
      }
    } else if (arg == "--hosts") {
      options.hosts = true;
    } else if (arg == "--claim-window") {
      options.claimWindowSeconds = requireSeconds(args, index, arg, false);
    } else if (arg == "--lease") {
      options.leaseSeconds = requireSeconds(args, index, arg, false);
    } else {
      throw std::invalid_argument("Unknown option: " + arg);
    }
  }
  return options;
}

namespace {

// "30", "0.5": as an operator would write them.
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

std::string helpText() {
  return "Usage: tickwork [options]\n"
         "\n"
         "Options:\n"
         "  -c, --config <path>      Jobs configuration file (default: "
         "jobs.json)\n"
         "  -l, --log-file <path>    Log file, rotated automatically "
         "(default: logs/tickwork.log)\n"
         "      --log-level <level>  Console level: trace, debug, info, warn, "
         "error, off (default: info)\n"
         "      --no-color           Disable colored output\n"
         "      --list               Show configured jobs and exit\n"
         "      --validate           Validate the configuration and exit\n"
         "  -r, --run <name>         Run a single job immediately and exit\n"
         "  -o, --once               Run all currently due jobs once and exit\n"
         "  -h, --help               Show this help\n"
         "  -v, --version            Show the version\n"
         "      --next <expr>        Show the next runs of a cron expression "
         "and exit\n"
         "      --zone <name>        Time zone of --next (default: local)\n"
         "      --from <time>        Start --next at 'YYYY-MM-DD HH:MM:SS' "
         "(default: now)\n"
         "      --count <n>          Runs shown by --next (5) and --history "
         "(20)\n"
         "      --history [name]     Show the last recorded runs and exit\n"
         "      --hosts              Show the hosts of the fleet and exit\n"
         "      --json               Print --list, --validate, --history as "
         "JSON\n"
         "      --log-format <fmt>   Console lines: text, json, journal "
         "(default: text; journal under systemd)\n"
         "      --ledger <target>    Run ledger: a file or postgresql:// URI "
         "(default: tickwork.db)\n"
         "      --no-ledger          Record no runs\n"
         "      --ledger-keep <n>    Runs kept per job (default: 1000)\n"
         "      --claim-window <s>   Clock skew a fleet tolerates (default: "
         "5)\n"
         "      --lease <s>          Silence before a host is lost (default: "
         "30)\n"
         "      --stop-timeout <s>   Grace for running jobs at a stop "
         "(default: " +
         secondsText(kDefaultStopGraceSeconds) +
         ")\n"
         "      --no-watch           Do not reload when the jobs file "
         "changes\n"
         "      --insecure-files     Run files that other users can change\n"
         "\n"
         "Cron format (six fields, seconds first):\n"
         "  sec min hour day-of-month month day-of-week [year]\n"
         "  Example: \"*/15 * * * * *\" runs every 15 seconds\n";
}

LedgerOptions ledgerOptionsFrom(const CommandLineOptions& options) {
  LedgerOptions ledger;
  ledger.target = options.ledger;
  ledger.keep = options.ledgerKeep;
  ledger.claimWindowSeconds = options.claimWindowSeconds;
  ledger.leaseSeconds = options.leaseSeconds;
  return ledger;
}
