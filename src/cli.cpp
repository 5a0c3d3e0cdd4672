#include "cli.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>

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
    } else {
      throw std::invalid_argument("Unknown option: " + arg);
    }
  }
  return options;
}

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
         "\n"
         "Cron format (six fields, seconds first):\n"
         "  sec min hour day-of-month month day-of-week [year]\n"
         "  Example: \"*/15 * * * * *\" runs every 15 seconds\n";
}
