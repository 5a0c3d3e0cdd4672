#include "console.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace console {

const std::array<std::string_view, 6> kArt = {
    "████████╗██╗ ██████╗██╗  ██╗██╗    ██╗ ██████╗ ██████╗ ██╗  ██╗",
    "╚══██╔══╝██║██╔════╝██║ ██╔╝██║    ██║██╔═══██╗██╔══██╗██║ ██╔╝",
    "   ██║   ██║██║     █████╔═╝██║ █╗ ██║██║   ██║██████╔╝█████╔═╝",
    "   ██║   ██║██║     ██╔══██╗██║███╗██║██║   ██║██╔══██╗██╔══██╗",
    "   ██║   ██║╚██████╗██║  ██║╚███╔███╔╝╚██████╔╝██║  ██║██║  ██║",
    "   ╚═╝   ╚═╝ ╚═════╝╚═╝  ╚═╝ ╚══╝╚══╝  ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═╝",
};

namespace {

// Written once during start-up, before any styled output; read afterwards.
bool g_colorEnabled = false;

bool isNeutral(const TextStyle& style) {
  return style.foreground == Color::Default &&
         style.background == Color::Default && !style.bold;
}

unsigned foregroundCode(Color color) {
  const auto value = static_cast<unsigned>(color);
  if (value == 0 || value > 16) return 39;
  if (value <= 8) return 29 + value;  // Black 30 … White 37
  return 81 + value;                  // BrightBlack 90 … BrightWhite 97
}

}  // namespace

void initialize() {
  // A Linux terminal already takes UTF-8 and escape sequences; only the
  // colour decision is left.
  g_colorEnabled = colorAllowed(isatty(STDOUT_FILENO) == 1,
                                std::getenv("NO_COLOR"), std::getenv("TERM"));
}

bool colorAllowed(bool stdoutIsTerminal, const char* noColor,
                  const char* term) {
  if (!stdoutIsTerminal) return false;
  if (noColor != nullptr) return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool colorEnabled() { return g_colorEnabled; }

void setColorEnabled(bool enabled) { g_colorEnabled = enabled; }

std::string paint(std::string_view text, const TextStyle& style) {
  if (isNeutral(style) || !g_colorEnabled) return std::string(text);
  std::string result = "\x1b[";
  if (style.bold) result += "1;";
  result += std::to_string(foregroundCode(style.foreground));
  if (style.background != Color::Default) {
    result += ';';
    result += std::to_string(foregroundCode(style.background) + 10);
  }
  result += 'm';
  result += text;
  result += "\x1b[0m";
  return result;
}

void printBanner(std::string_view version) {
  std::string out = "\n";
  for (std::string_view row : kArt) {
    out += paint(row, kAccent);
    out += '\n';
  }
  out += paint(std::string("  Lua-powered job scheduler  \u00b7  v") +
                   std::string(version),
               kDim);
  out += "\n\n";
  std::cout << out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 || byte > 0xBF) ++width;
  }
  return width;
}

namespace {

std::string border(const std::vector<std::size_t>& widths,
                   std::string_view left, std::string_view junction,
                   std::string_view right) {
  std::string line(left);
  for (std::size_t column = 0; column < widths.size(); ++column) {
    if (column > 0) line += junction;
    for (std::size_t i = 0; i < widths[column] + 2; ++i) line += "─";
  }
  line += right;
  return line;
}

std::string rowLine(const std::vector<std::size_t>& widths,
                    const std::vector<std::string>& cells) {
  std::string line = "│";
  for (std::size_t column = 0; column < widths.size(); ++column) {
    const std::string& cell =
        column < cells.size() ? cells[column] : std::string();
    line += ' ';
    line += cell;
    line.append(widths[column] - displayWidth(cell) + 1, ' ');
    line += "│";
  }
  return line;
}

}  // namespace

void printTable(const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  if (headers.empty()) return;
  std::vector<std::size_t> widths;
  widths.reserve(headers.size());
  for (const std::string& header : headers) {
    widths.push_back(displayWidth(header));
  }
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < widths.size() && column < row.size();
         ++column) {
      widths[column] = std::max(widths[column], displayWidth(row[column]));
    }
  }
  std::string out;
  out += paint(border(widths, "┌", "┬", "┐"), kDim) + '\n';
  out += paint(rowLine(widths, headers), kAccent) + '\n';
  out += paint(border(widths, "├", "┼", "┤"), kDim) + '\n';
  for (const auto& row : rows)
    out += paint(rowLine(widths, row), kPlain) + '\n';
  out += paint(border(widths, "└", "┴", "┘"), kDim) + '\n';
  std::cout << out;
}

void printRule(std::uint64_t width) {
  std::string line;
  for (std::uint64_t i = 0; i < width; ++i) line += "─";
  std::cout << paint(line, kDim) << '\n';
}

}  // namespace console
