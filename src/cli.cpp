// The command line: parsing the options and the usage text.
#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "http_server.h"
#include "ledger.h"
#include "lua_runner.h"

namespace {

// One argument being read, and where its value comes from: attached to it
// ("--config=jobs.json", "-cjobs.json") or the next argument, taken
// verbatim, dashes and all ("--config --list" names a file "--list").
class Argument {
 public:
  Argument(const std::vector<std::string>& args, std::size_t& index)
      : args_(args), index_(index), typed_(args[index]), option_(typed_) {
    if (typed_.starts_with("--")) {
      if (const std::size_t equals = typed_.find('=');
          equals != std::string_view::npos && equals > 2) {
        option_ = typed_.substr(0, equals);
        attached_ = typed_.substr(equals + 1);
      }
    } else if (typed_.size() > 2 && typed_[0] == '-' &&
               kShortWithValue.find(typed_[1]) != std::string_view::npos) {
      option_ = typed_.substr(0, 2);
      attached_ = typed_.substr(2);
    }
  }

  /// The option without an attached value: "--config", "-c".
  std::string_view option() const { return option_; }
  /// The argument exactly as typed.
  std::string_view typed() const { return typed_; }

  std::string value() {
    used_ = true;
    if (attached_) return std::string(*attached_);
    if (index_ + 1 < args_.size()) return args_[++index_];
    throw std::invalid_argument("Missing value for " + std::string(option_));
  }

  /// An optional value: an attached one, or the next argument when it is
  /// not an option.
  std::optional<std::string> optionalValue() {
    used_ = true;
    if (attached_) return std::string(*attached_);
    if (index_ + 1 < args_.size() && !args_[index_ + 1].starts_with('-')) {
      return args_[++index_];
    }
    return std::nullopt;
  }

  /// A flag given a value ("--list=yes") is refused rather than ignored.
  void finish() const {
    if (attached_ && !used_) {
      throw std::invalid_argument("Unexpected value for " +
                                  std::string(option_) + ": " +
                                  std::string(*attached_));
    }
  }

 private:
  // The short options that take a value, so that "-cjobs.json" is one.
  // The others cannot be bundled: "-ov" stays unknown.
  static constexpr std::string_view kShortWithValue = "clr";

  const std::vector<std::string>& args_;
  std::size_t& index_;
  std::string_view typed_;
  std::string_view option_;
  std::optional<std::string_view> attached_;
  bool used_ = false;
};

// Never returns, so the callers can go on to use the parsed value after their check without an
// else branch.
[[noreturn]] void invalidValue(std::string_view option,
                               std::string_view value) {
  throw std::invalid_argument("Invalid value for " + std::string(option) +
                              ": " + std::string(value));
}

// A number of seconds, fractions allowed, never negative; zero only where
// `allowZero` says it means something.
double requireSeconds(Argument& arg, bool allowZero) {
  const std::string value = arg.value();
  const std::string_view option = arg.option();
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

std::size_t requireCount(Argument& arg) {
  const std::string value = arg.value();
  const std::string_view option = arg.option();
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
  // The exact length comes first because the fixed offsets below, up to 18, are read without
  // further checks.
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
      // Each position that is not a separator must be a digit; field relies on this when it
      // subtracts '0'.
      default:
        if (!digit) return false;
    }
  }
  // Reads the two digits at an offset as a number: '1' and '2' give 1 * 10 + 2 = 12.
  const auto field = [&](std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  // The year is not limited, so "0000" passes, while a leap second written as 60 does not.
  const int month = field(5), day = field(8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         field(11) <= 23 && field(14) <= 59 && field(17) <= 59;
}

}  // namespace

CommandLineOptions parseCommandLine(const std::vector<std::string>& args) {
  CommandLineOptions options;
  for (std::size_t index = 0; index < args.size(); ++index) {
    Argument arg(args, index);
    const std::string_view name = arg.option();
    if (name == "-c" || name == "--config") {
      options.configPath = arg.value();
    } else if (name == "-l" || name == "--log-file") {
      options.logFile = arg.value();
    } else if (name == "--log-level") {
      options.logLevel = logLevelFromString(arg.value());
    } else if (name == "--no-color") {
      options.color = false;
    } else if (name == "--list") {
      options.list = true;
    } else if (name == "--validate") {
      options.validate = true;
    } else if (name == "-r" || name == "--run") {
      options.runJob = arg.value();
    } else if (name == "-o" || name == "--once") {
      options.once = true;
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else if (name == "-v" || name == "--version") {
      options.version = true;
    } else if (name == "--json") {
      options.json = true;
    } else if (name == "--log-format") {
      options.logFormat = logFormatFromString(arg.value());
    } else if (name == "--stop-timeout") {
      options.stopTimeoutSeconds = requireSeconds(arg, true);
    } else if (name == "--no-watch") {
      options.watch = false;
    } else if (name == "--insecure-files") {
      options.insecureFiles = true;
    } else if (name == "--next") {
      options.next = true;
      options.nextExpression = arg.value();
    } else if (name == "--zone") {
      options.zone = arg.value();
    } else if (name == "--from") {
      options.fromTime = arg.value();
      if (!isDateTimeText(options.fromTime)) {
        invalidValue(name, options.fromTime);
      }
    } else if (name == "--count") {
      options.count = requireCount(arg);
    } else if (name == "--ledger") {
      options.ledger = arg.value();
      if (options.ledger.empty()) invalidValue(name, options.ledger);
      options.useLedger = true;
    } else if (name == "--no-ledger") {
      options.useLedger = false;
    } else if (name == "--ledger-keep") {
      options.ledgerKeep = requireCount(arg);
    } else if (name == "--history") {
      options.history = true;
      // The job name is optional: a following argument is taken only when
      // it is not an option. No job has an empty name.
      options.historyJob = arg.optionalValue().value_or("");
      if (options.historyJob.empty() && arg.typed() != name) {
        invalidValue(name, options.historyJob);
      }
    } else if (name == "--hosts") {
      options.hosts = true;
    } else if (name == "--claim-window") {
      options.claimWindowSeconds = requireSeconds(arg, false);
    } else if (name == "--lease") {
      options.leaseSeconds = requireSeconds(arg, false);
    } else if (name == "--claim-timeout") {
      options.claimTimeoutSeconds = requireSeconds(arg, false);
    } else if (name == "--http") {
      options.http = arg.value();
      HttpAddress::parse(options.http);  // throws for a bad one
    } else if (name == "--http-token-file") {
      options.httpTokenFile = arg.value();
      if (options.httpTokenFile.empty()) invalidValue(name, "");
    } else {
      throw std::invalid_argument("Unknown option: " +
                                  std::string(arg.typed()));
    }
    arg.finish();
  }
  // Anyone who can reach the port could read every job and its errors.
  if (!options.http.empty() && options.httpTokenFile.empty() &&
      !HttpAddress::parse(options.http).loopback) {
    throw std::invalid_argument(
        "--http on an address other than loopback needs --http-token-file: " +
        options.http);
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
         "      --json               Print --list, --validate, --history, "
         "--hosts as JSON\n"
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
         "      --claim-timeout <s>  A fleet's claim unanswered this long: "
         "no run (default: 2)\n"
         "      --stop-timeout <s>   Grace for running jobs at a stop "
         "(default: " +
         secondsText(kDefaultStopGraceSeconds) +
         ")\n"
         "      --no-watch           Do not reload when the jobs file "
         "changes\n"
         "      --insecure-files     Run files that other users can change\n"
         "      --http <addr:port>   Serve metrics, health and a status page "
         "(a bare port: 127.0.0.1)\n"
         "      --http-token-file F  Require the bearer token in file F on "
         "every HTTP request\n"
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
  ledger.claimTimeoutSeconds = options.claimTimeoutSeconds;
  return ledger;
}
