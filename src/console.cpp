// The terminal: colour decision, styled text, the banner and tables.
#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "text.h"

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

// Default, and a value past the enum's end, give 39, the terminal's own foreground. Red is 2 and
// gives 31; BrightBlack is 9 and gives 90.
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

// A set NO_COLOR wins whatever its value, even an empty one, as only null counts as unset. An
// unset TERM still allows colour.
bool colorAllowed(bool stdoutIsTerminal, const char* noColor,
                  const char* term) {
  if (!stdoutIsTerminal) return false;
  if (noColor != nullptr) return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool colorEnabled() { return g_colorEnabled; }

// Overrides what initialize() decided; calling initialize() afterwards would overwrite this
// choice.
void setColorEnabled(bool enabled) { g_colorEnabled = enabled; }

std::string paint(std::string_view text, const TextStyle& style) {
  if (isNeutral(style) || !g_colorEnabled) return std::string(text);
  std::string result = "\x1b[";
  if (style.bold) result += "1;";
  result += std::to_string(foregroundCode(style.foreground));
  if (style.background != Color::Default) {
    result += ';';
    // Background codes lie 10 above the foreground ones: 31 becomes 41, 90 becomes 100.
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
    // Bytes 0x80 to 0xBF continue a UTF-8 sequence and add nothing, so the three bytes of "─"
    // count as one column.
    if (byte < 0x80 || byte > 0xBF) ++width;
  }
  return width;
}

namespace {

// Whether a cell holds a control character (C0, DEL or C1), which the
// terminal would act on: a job name may carry an escape or a bell.
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// A cell as the log shows such text, with tab and line feed made visible
// too: a table row is one line.
std::string escapeCell(std::string_view text) {
  std::string out;
  for (const char c : escapeControl(text)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces the cells that need it by their escaped forms, kept in
// `storage` (reserved first, so that the views stay valid).
void escapeCells(std::vector<std::string_view>& cells,
                 std::vector<std::string>& storage) {
  storage.clear();
  storage.reserve(cells.size());
  for (std::string_view& cell : cells) {
    if (!hasControl(cell)) continue;
    storage.push_back(escapeCell(cell));
    cell = storage.back();
  }
}

constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";

// The opening sequence paint() would put before a text of this style, or
// nothing; a line painted with it ends in kReset.
std::string sgrPrefix(const TextStyle& style) {
  const std::string painted = paint("", style);
  // The 4 is the length of the closing reset. kAccent paints an empty text as 11 bytes and keeps
  // the first 7; with colour off the result is empty and nothing may be subtracted.
  return painted.substr(0, painted.size() - (painted.empty() ? 0 : 4));
}
constexpr std::string_view kReset = "\x1b[0m";

// The table is built into one string that is reserved once: no cell, row or
// painted line is a string of its own.
class TableText {
 public:
  // Lines are written out in blocks of about kBlockBytes, so that a table
  // of 100,000 rows never stands whole in memory.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // Keeps a reference to `widths`, which must outlive the table. A line starts only while the
  // buffer holds less than kBlockBytes, so one more line of at most `lineBytes` fits without
  // reallocating.
  TableText(const std::vector<std::size_t>& widths, std::size_t lineBytes)
      : widths_(widths) {
    out_.reserve(kBlockBytes + lineBytes);
  }

  void border(const std::string& prefix, std::string_view left,
              std::string_view junction, std::string_view right) {
    out_.append(prefix).append(left);
    for (std::size_t column = 0; column < widths_.size(); ++column) {
      if (column > 0) out_.append(junction);
      for (std::size_t i = 0; i < widths_[column] + 2; ++i) {
        out_.append(kHorizontal);
      }
    }
    out_.append(right);
    end(prefix);
  }

  template <typename Cells>
  void row(const std::string& prefix, const Cells& cells) {
    out_.append(prefix).append(kVertical);
    for (std::size_t column = 0; column < widths_.size(); ++column) {
      // A row shorter than the header gets blank cells; cells beyond the last column are ignored.
      const std::string_view cell =
          column < cells.size() ? std::string_view(cells[column]) : "";
      out_.push_back(' ');
      out_.append(cell);
      // Relies on the cell being no wider than its measured column, or the unsigned subtraction
      // would wrap. A row source must therefore give the same texts in both passes.
      out_.append(widths_[column] - displayWidth(cell) + 1, ' ');
      out_.append(kVertical);
    }
    end(prefix);
  }

  void flush() {
    std::cout << out_;
    out_.clear();
  }

 private:
  void end(const std::string& prefix) {
    if (!prefix.empty()) out_.append(kReset);
    out_.push_back('\n');
    if (out_.size() >= kBlockBytes) flush();
  }

  const std::vector<std::size_t>& widths_;
  std::string out_;
};

}  // namespace

void printTable(const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  printTable(headers, rows.size(),
             [&](std::size_t index, std::vector<std::string_view>& cells) {
               // The views point into `rows`, which stays alive for the whole call.
               cells.assign(rows[index].begin(), rows[index].end());
             });
}

void printTable(const std::vector<std::string>& headers, std::size_t rowCount,
                const RowSource& row) {
  if (headers.empty()) return;
  std::vector<std::size_t> widths;
  std::vector<std::size_t> bytes;  // the longest cell of a column, in bytes
  widths.reserve(headers.size());
  bytes.reserve(headers.size());
  for (const std::string& header : headers) {
    widths.push_back(displayWidth(header));
    bytes.push_back(header.size());
  }
  std::vector<std::string_view> cells;
  std::vector<std::string> escaped;
  for (std::size_t index = 0; index < rowCount; ++index) {
    row(index, cells);
    escapeCells(cells, escaped);
    for (std::size_t column = 0;
         column < widths.size() && column < cells.size(); ++column) {
      widths[column] = std::max(widths[column], displayWidth(cells[column]));
      bytes[column] = std::max(bytes[column], cells[column].size());
    }
  }
  // Enough for the widest line: every cell at its longest, its padding, the
  // box characters and the colour sequences.
  std::size_t lineBytes = kVertical.size() + 16;
  for (std::size_t column = 0; column < widths.size(); ++column) {
    lineBytes += std::max(bytes[column] + widths[column] + 2,
                          (widths[column] + 2) * kHorizontal.size()) +
                 kVertical.size();
  }
  const std::string dim = sgrPrefix(kDim);
  TableText table(widths, lineBytes);
  table.border(dim, "┌", "┬", "┐");
  table.row(sgrPrefix(kAccent), headers);
  table.border(dim, "├", "┼", "┤");
  const std::string plain = sgrPrefix(kPlain);
  for (std::size_t index = 0; index < rowCount; ++index) {
    row(index, cells);
    escapeCells(cells, escaped);
    table.row(plain, cells);
  }
  table.border(dim, "└", "┴", "┘");
  table.flush();
}

void printRule(std::uint64_t width) {
  std::string line;
  line.reserve(static_cast<std::size_t>(width) * kHorizontal.size());
  for (std::uint64_t i = 0; i < width; ++i) line += "─";
  std::cout << paint(line, kDim) << '\n';
}

}  // namespace console
