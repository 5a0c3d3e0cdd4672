#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"

namespace {

constexpr const char* kVersion = "1.0.0";

}  // namespace

int main(int argc, char** argv) {
  console::initialize();

  CommandLineOptions options;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    options = parseCommandLine(args);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n\n" << helpText();
    return 2;
  }

  console::setColorEnabled(options.color && console::colorEnabled());
  console::printBanner(kVersion);

  if (options.help) {
    std::cout << helpText();
    return 0;
  }
  if (options.version) {
    std::cout << "tickwork " << kVersion << '\n';
    return 0;
  }

  std::cout.flush();
  std::cerr << "This mode is not available yet\n";
  return 1;
}
