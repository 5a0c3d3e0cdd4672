/*
 * Pins down the console output byte by byte: when colour is allowed, which escape sequences
 * surround painted text, and how the banner, tables and rules are laid out. Printing functions
 * write to std::cout, so their tests put a CaptureStream on it first, print, and compare the
 * collected text. Colour is a setting outside the calls, so a ScopedColor chooses it before
 * anything that paints runs. Layout is measured in code points rather than bytes, which matters
 * because the box characters and some cells are multi-byte UTF-8.
 */
#include "console.h"

#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"
#include "version.h"

namespace {

using testutil::CaptureStream;
using testutil::ScopedColor;

// Takes a plain function pointer, so a lambda passed here cannot capture: what it prints must be a
// constant or a literal. The text has to be read while the CaptureStream still exists.
std::string capture(void (*print)()) {
  CaptureStream out(std::cout);
  print();
  return out.text();
}

// A null noColor or term stands for an unset variable, which is a different case from an empty
// string.
struct ColorCase {
  bool terminal;
  const char* noColor;
  const char* term;
  bool expected;
};

// Colour needs all three: a terminal, an unset NO_COLOR and a TERM that is not exactly "dumb". An
// unset TERM does not rule it out.
TEST(ColorDecision, FollowsTerminalNoColorAndTerm) {
  const ColorCase cases[] = {
      {true, nullptr, nullptr, true},
      {true, nullptr, "xterm-256color", true},
      {true, "", "xterm", false},  // set but empty still turns colour off
      {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
      {true, nullptr, "Dumb", true},  // the comparison is exact
      {true, nullptr, "dumb-terminal", true},
      {false, nullptr, "xterm", false},
      {false, nullptr, nullptr, false},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "terminal=" << c.terminal
                 << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)")
                 << " TERM=" << (c.term ? c.term : "(unset)"));
    EXPECT_EQ(console::colorAllowed(c.terminal, c.noColor, c.term), c.expected);
  }
}

struct PaintCase {
  TextStyle style;
  const char* text;
  const char* expected;
};

// Codes come in the order bold, foreground, background. A background is its foreground code plus
// 10, so BrightWhite is 97 as text and 107 behind it. A default background is left out, while a
// default foreground is written as 39 once bold or a background is set. The value 99 lies outside
// the named colours and falls back to 39. Empty text still gets its opening and reset sequences.
TEST(Paint, EmitsSgrSequencesWhenColourIsOn) {
  ScopedColor color(true);
  const PaintCase cases[] = {
      {console::kDim, "x", "\x1b[90mx\x1b[0m"},
      {console::kAccent, "x", "\x1b[1;36mx\x1b[0m"},
      {console::kPlain, "x", "x"},
      {{Color::Default, Color::Default, true}, "x", "\x1b[1;39mx\x1b[0m"},
      {{Color::Red, Color::BrightWhite, false}, "x", "\x1b[31;107mx\x1b[0m"},
      {{Color::Black, Color::Black, false}, "x", "\x1b[30;40mx\x1b[0m"},
      {{Color::White, Color::Default, false}, "x", "\x1b[37mx\x1b[0m"},
      {{Color::BrightBlack, Color::Default, false}, "", "\x1b[90m\x1b[0m"},
      {{Color::Default, Color::Red, false}, "x", "\x1b[39;41mx\x1b[0m"},
      {{static_cast<Color>(99), Color::Default, true},
       "x",
       "\x1b[1;39mx\x1b[0m"},
  };
  for (const PaintCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(console::paint(c.text, c.style), c.expected);
  }
}

TEST(Paint, LeavesTextAloneWhenColourIsOff) {
  ScopedColor color(false);
  EXPECT_EQ(console::paint("text", console::kAccent), "text");
  EXPECT_EQ(console::paint("", console::kDim), "");
}

// Row 0 sets the width for the others. Since no row may end in a space, padding cannot be used to
// even them out.
TEST(Banner, ArtRowsAreEqualWidthWithoutTrailingSpaces) {
  const std::size_t width = console::displayWidth(console::kArt[0]);
  EXPECT_GT(width, 0u);
  for (std::string_view row : console::kArt) {
    SCOPED_TRACE(std::string(row));
    EXPECT_EQ(console::displayWidth(row), width);
    // Must stop the test here, because back() on an empty view is undefined.
    ASSERT_FALSE(row.empty());
    EXPECT_NE(row.back(), ' ');
  }
  // The last row is shadow only: double-line box characters and spaces.
  std::string_view last = console::kArt[5];
  // These characters take three bytes each in UTF-8, so they are searched for as strings, not as
  // single chars.
  for (std::string_view drawn : {"█", "╗", "║"}) {
    EXPECT_EQ(last.find(drawn), std::string_view::npos) << drawn;
  }
  EXPECT_NE(last.find("╚"), std::string_view::npos);
}

TEST(Banner, PlainWithoutColour) {
  ScopedColor color(false);
  const std::string out = capture([] { console::printBanner(kVersion); });
  std::string expected = "\n";
  for (std::string_view row : console::kArt) {
    expected += std::string(row) + "\n";
  }
  expected += "  Lua-powered job scheduler  \u00b7  v";
  expected += kVersion;
  expected += "\n\n";
  EXPECT_EQ(out, expected);
}

// The reset comes before the line feed, so no style runs over into the next line. A version other
// than kVersion shows that the argument is what gets printed.
TEST(Banner, StylesRowsAndTaglineWithLineFeedsOutside) {
  ScopedColor color(true);
  const std::string out = capture([] { console::printBanner("2.3.4"); });
  std::string expected = "\n";
  for (std::string_view row : console::kArt) {
    expected += "\x1b[1;36m" + std::string(row) + "\x1b[0m\n";
  }
  expected += "\x1b[90m  Lua-powered job scheduler  \u00b7  v2.3.4\x1b[0m\n\n";
  EXPECT_EQ(out, expected);
}

// Code points are not terminal columns: the two ideographs count as 2, although terminals usually
// draw them two columns wide each.
TEST(DisplayWidth, CountsCodePoints) {
  EXPECT_EQ(console::displayWidth(""), 0u);
  EXPECT_EQ(console::displayWidth("abc"), 3u);
  EXPECT_EQ(console::displayWidth("café"), 4u);
  EXPECT_EQ(console::displayWidth("│"), 1u);
  EXPECT_EQ(console::displayWidth("日本"), 2u);
}

struct TableCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  const char* expected;
};

// A column is as wide as its longest header or printed cell, plus a space on both sides: "backup"
// has 6 characters and gets 8 dashes. Missing cells are drawn blank; surplus cells are dropped and
// widen nothing. Width is taken after escaping, so the cell with the escape sequence counts as 9
// characters and gets 11 dashes.
TEST(PrintTable, DrawsBoxesSizedByCodePoints) {
  ScopedColor color(false);
  const TableCase cases[] = {
      {"example",
       {"Name", "Cron"},
       {{"backup", "0 0 3 * * *"}},
       "┌────────┬─────────────┐\n"
       "│ Name   │ Cron        │\n"
       "├────────┼─────────────┤\n"
       "│ backup │ 0 0 3 * * * │\n"
       "└────────┴─────────────┘\n"},
      {"headers only",
       {"A", "Bc"},
       {},
       "┌───┬────┐\n"
       "│ A │ Bc │\n"
       "├───┼────┤\n"
       "└───┴────┘\n"},
      {"short and long rows",
       {"A", "B"},
       {{"x"}, {"1", "2", "a cell that is never printed"}},
       "┌───┬───┐\n"
       "│ A │ B │\n"
       "├───┼───┤\n"
       "│ x │   │\n"
       "│ 1 │ 2 │\n"
       "└───┴───┘\n"},
      {"multi-byte cells",
       {"W"},
       {{"café"}, {"│"}},
       "┌──────┐\n"
       "│ W    │\n"
       "├──────┤\n"
       "│ café │\n"
       "│ │    │\n"
       "└──────┘\n"},
      // A job name may carry an escape sequence or a bell: shown as the
      // log shows them, with tab and line feed too, so a row stays a line.
      {"control characters",
       {"W"},
       {{"a\x1b[2Jb"}, {"\a"}, {"t\tn\n"}, {"\xc2\x9b"}},
       "┌───────────┐\n"
       "│ W         │\n"
       "├───────────┤\n"
       "│ a\\x1b[2Jb │\n"
       "│ \\x07      │\n"
       "│ t\\tn\\n    │\n"
       "│ \\u009b    │\n"
       "└───────────┘\n"},
      {"empty header and cells",
       {""},
       {{""}},
       "┌──┐\n"
       "│  │\n"
       "├──┤\n"
       "│  │\n"
       "└──┘\n"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStream out(std::cout);
    console::printTable(c.headers, c.rows);
    EXPECT_EQ(out.text(), c.expected);
  }
}

// The headers fix the number of columns, so without them rows are ignored and not even an empty
// frame appears.
TEST(PrintTable, NoHeadersPrintsNothing) {
  CaptureStream out(std::cout);
  console::printTable({}, {{"ignored"}});
  EXPECT_EQ(out.text(), "");
}

// The header line is painted as a whole, side borders included, while a data row stays unpainted
// even at its borders.
TEST(PrintTable, PaintsBordersDimAndHeaderAccent) {
  ScopedColor color(true);
  CaptureStream out(std::cout);
  console::printTable({"A"}, {{"b"}});
  EXPECT_EQ(out.text(),
            "\x1b[90m┌───┐\x1b[0m\n"
            "\x1b[1;36m│ A │\x1b[0m\n"
            "\x1b[90m├───┤\x1b[0m\n"
            "│ b │\n"
            "\x1b[90m└───┘\x1b[0m\n");
}

// Width 0 still ends the line, and with colour on it keeps the empty pair of sequences. The inner
// block ends the first colour setting and capture before the second ones begin.
TEST(PrintRule, DrawsWidthLines) {
  {
    ScopedColor color(false);
    CaptureStream out(std::cout);
    console::printRule(0);
    console::printRule(3);
    EXPECT_EQ(out.text(), "\n───\n");
  }
  ScopedColor color(true);
  CaptureStream out(std::cout);
  console::printRule(0);
  EXPECT_EQ(out.text(), "\x1b[90m\x1b[0m\n");
}

}  // namespace
