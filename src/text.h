// Text shown to people from outside input: paths as UTF-8, control
// characters made visible.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

/// The one way a path becomes text in messages and tables: its bytes as
/// UTF-8, never converted or quoted.
std::string pathText(const std::filesystem::path& path);

/// `text` with every control character but tab and newline written as
/// visible text: "\0" for NUL, "\r" for CR, "\x1b" (two lower-case hex
/// digits) for the rest of C0 and for DEL, "\u009b" for the C1 controls.
/// Everything else, invalid UTF-8 included, is kept byte for byte.
std::string escapeControl(std::string_view text);

/// Appends escapeControl(text) to `out`, but at most `maxBytes` bytes of
/// it, and only whole characters and whole escapes. Returns how many bytes
/// of `text` were taken.
std::size_t appendEscaped(std::string& out, std::string_view text,
                          std::size_t maxBytes);

/// `text` without the incomplete UTF-8 sequence that a cut at a byte count
/// may leave at its end.
std::string_view withoutPartialTail(std::string_view text);
