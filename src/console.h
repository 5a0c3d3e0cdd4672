// Terminal set-up, the colour decision, styled text, the banner and tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum class Color : std::uint32_t {
  Default,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
};

struct TextStyle {
  Color foreground = Color::Default;
  Color background = Color::Default;
  bool bold = false;
};

namespace console {

inline constexpr TextStyle kDim{Color::BrightBlack, Color::Default, false};
inline constexpr TextStyle kPlain{Color::Default, Color::Default, false};
inline constexpr TextStyle kAccent{Color::Cyan, Color::Default, true};

/// The banner art: the program's name in block letters with a double-line
/// shadow; every row has the same display width and ends in a drawn
/// character.
extern const std::array<std::string_view, 6> kArt;

/// Decides whether the terminal gets colour; call once, first thing.
void initialize();

/// The colour rule of `initialize`, with its inputs passed in: null stands
/// for an unset variable.
bool colorAllowed(bool stdoutIsTerminal, const char* noColor, const char* term);

bool colorEnabled();
void setColorEnabled(bool enabled);

/// `text` wrapped in SGR sequences when the style is not neutral and colour
/// is on; otherwise `text` unchanged.
std::string paint(std::string_view text, const TextStyle& style);

void printBanner(std::string_view version);

/// Number of code points in `text`, which is how wide the tables take it.
std::size_t displayWidth(std::string_view text);

void printTable(const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows);
/// Fills `cells` with row `index`; the texts they view must stay valid
/// until the next call. Called twice for every row, once to measure the
/// columns and once to write the row.
using RowSource = std::function<void(std::size_t index,
                                     std::vector<std::string_view>& cells)>;
/// The same table from rows made on demand, for tables too big to hold.
void printTable(const std::vector<std::string>& headers, std::size_t rowCount,
                const RowSource& row);
void printRule(std::uint64_t width);

}  // namespace console
