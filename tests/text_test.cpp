/*
 * Checks four text helpers: turning a path into text, making control characters visible, doing
 * that under a size limit, and cutting an unfinished UTF-8 sequence off the end. The inputs mix
 * ASCII, multi-byte UTF-8 and invalid bytes, since path conversion and escaping have to carry
 * broken text through unchanged. Apart from the path test, the tests walk a constexpr table and
 * trace the input, so a failure points to its row.
 */
#include "text.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(PathText, KeepsTheBytesOfThePath) {
  EXPECT_EQ(pathText("logs/tickwork.log"), "logs/tickwork.log");
  EXPECT_EQ(pathText("caf\xc3\xa9/a b.lua"), "caf\xc3\xa9/a b.lua");
  // Not UTF-8: still byte for byte, never an exception.
  EXPECT_EQ(pathText("logs/\xFFlog.txt"), "logs/\xFFlog.txt");
}

TEST(EscapeControl, MakesControlCharactersVisible) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Two rows depend on how their literal is written. The sv suffix keeps the text behind the NUL,
  // where a conversion from const char* would stop at "nul". Splitting "\x9b" from "31m" ends the
  // hex escape, which would otherwise take in the digits 3 and 1.
  constexpr Case kCases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nnewline stay", "tab\tand\nnewline stay"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"a\rb", "a\\rb"},
      {"nul\0here"sv, "nul\\0here"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // C1 controls as UTF-8: CSI is U+009B.
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      // Printable neighbours of the C1 range and other UTF-8 stay.
      {"\xc2\xa0\xc3\xa9\xe2\x94\x80\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x94\x80\xf0\x9f\x98\x80"},
      // Invalid UTF-8 is kept, never dropped.
      {"\xff\xc2 \x9b", "\xff\xc2 \x9b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "text=" << testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escapeControl(c.text), c.expected);
  }
}

// The cut falls between characters and escapes, never inside one.
TEST(AppendEscaped, StopsAtTheLimitOnWholeCharacters) {
  struct Case {
    std::string_view text;
    std::size_t maxBytes;
    std::string_view expected;
    std::size_t taken;
  };
  // The limit counts bytes written, while the result counts bytes read. ESC is one byte in and
  // four out: after "ab" it needs 2 + 4 = 6, so a limit of 5 stops with 2 taken and a limit of 6
  // takes 3.
  constexpr Case kCases[] = {
      {"abcdef", 4, "abcd", 4},
      {"abcdef", 6, "abcdef", 6},
      {"abcdef", 0, "", 0},
      {"ab\x1b"
       "cd",
       5, "ab", 2},
      {"ab\x1b"
       "cd",
       6, "ab\\x1b", 3},
      {"a\xc3\xa9", 2, "a", 1},
      {"a\xe2\x94\x80z", 3, "a", 1},
      {"a\xe2\x94\x80z", 4, "a\xe2\x94\x80", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(std::string(c.text)) << " max "
                 << c.maxBytes);
    // The existing ">" must survive and does not use up the limit: "abcdef" with a limit of 6
    // still fits whole.
    std::string out = ">";
    EXPECT_EQ(appendEscaped(out, c.text, c.maxBytes), c.taken);
    // Appended rather than `">" + ...`: g++ 12 at -O3 warns falsely about
    // that form (-Wrestrict).
    std::string expected = ">";
    expected += c.expected;
    EXPECT_EQ(out, expected);
  }
}

TEST(WithoutPartialTail, DropsOnlyAnUnfinishedSequence) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The lead byte announces the length: E2 promises three bytes, so in "ab\xe2\x94" both bytes of
  // the sequence go, not just the last.
  constexpr Case kCases[] = {
      {"", ""},
      {"abc", "abc"},
      {"ab\xc3\xa9", "ab\xc3\xa9"},
      {"ab\xc3", "ab"},
      {"ab\xe2\x94", "ab"},
      {"ab\xf0\x9f\x98", "ab"},
      {"ab\xf0\x9f\x98\x80", "ab\xf0\x9f\x98\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(withoutPartialTail(c.text), c.expected);
  }
}

}  // namespace
