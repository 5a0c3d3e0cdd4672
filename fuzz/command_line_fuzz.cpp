// Feeds parseCommandLine argument lists split from the input at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

// A text shorter than the prefix is no match: substr stops at the text's end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Empty input gives an empty list, not one empty argument; only this way is the default path
  // checked below.
  if (!input.empty()) {
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = input.find('\0', begin);
      // "a\0\0b" gives "a", "" and "b", and a trailing NUL adds a last empty argument. Without a
      // further NUL, end is npos and substr cuts the length to what remains.
      args.emplace_back(input.substr(begin, end - begin));
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  // Only std::invalid_argument counts as a rejection; another exception type escapes and ends the
  // run.
  try {
    const CommandLineOptions options = parseCommandLine(args);
    // Every value came from the input, verbatim.
    if (options.logLevel > LogLevel::Off) std::abort();
    if (args.empty() && options.configPath != "jobs.json") std::abort();
  } catch (const std::invalid_argument& e) {
    const std::string_view message = e.what();
    // A rejection worded with a new opening aborts here until its prefix joins this list.
    if (!startsWith(message, "Unknown option: ") &&
        !startsWith(message, "Missing value for ") &&
        !startsWith(message, "Invalid value for ") &&
        !startsWith(message, "Unexpected value for ") &&
        !startsWith(message, "--http on an address other than loopback") &&
        !startsWith(message, "Unknown log level: ") &&
        !startsWith(message, "Unknown log format: ")) {
      std::abort();
    }
  }
  return 0;
}
