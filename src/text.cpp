// Text from outside input made fit to show.
#include "text.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that `lead` announces; 1 for ASCII and for
// bytes that cannot start a sequence.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Length of the whole character at the start of `text`: a complete
// sequence, or a single byte where the sequence is broken.
std::size_t characterLength(std::string_view text) {
  const std::size_t length =
      sequenceLength(static_cast<unsigned char>(text[0]));
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 1;
  }
  return length;
}

// The visible form of the control character at the start of `text` (of
// `length` bytes), or an empty view when it is not one we escape.
std::string_view escapeOf(std::string_view text, std::size_t length,
                          char (&buffer)[7]) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (length == 1) {
    if (byte == '\t' || byte == '\n') return {};
    if (byte == 0) return "\\0";
    if (byte == '\r') return "\\r";
    if (byte >= 0x20 && byte != 0x7F) return {};
    buffer[0] = '\\';
    buffer[1] = 'x';
    buffer[2] = kHexDigits[byte >> 4];
    buffer[3] = kHexDigits[byte & 0xF];
    return {buffer, 4};
  }
  // U+0080 to U+009F, encoded as C2 80 to C2 9F.
  const auto second = static_cast<unsigned char>(text[1]);
  if (length == 2 && byte == 0xC2 && second <= 0x9F) {
    buffer[0] = '\\';
    buffer[1] = 'u';
    buffer[2] = '0';
    buffer[3] = '0';
    buffer[4] = kHexDigits[second >> 4];
    buffer[5] = kHexDigits[second & 0xF];
    return {buffer, 6};
  }
  return {};
}

}  // namespace

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, std::string::npos);
  return out;
}

std::size_t appendEscaped(std::string& out, std::string_view text,
                          std::size_t maxBytes) {
  std::size_t taken = 0;
  std::size_t appended = 0;
  char buffer[7];
  while (taken < text.size()) {
    const std::string_view rest = text.substr(taken);
    // Plain runs are copied in one go: most messages have no escapes.
    std::size_t run = 0;
    while (run < rest.size()) {
      const auto byte = static_cast<unsigned char>(rest[run]);
      if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte >= 0x7F) break;
      ++run;
    }
    if (run > 0) {
      const std::size_t room = maxBytes - appended;
      if (run > room) run = room;
      out.append(rest.data(), run);
      appended += run;
      taken += run;
      if (appended == maxBytes) break;
      continue;
    }
    const std::size_t length = characterLength(rest);
    const std::string_view escape = escapeOf(rest, length, buffer);
    const std::string_view piece =
        escape.empty() ? rest.substr(0, length) : escape;
    if (piece.size() > maxBytes - appended) break;
    out.append(piece);
    appended += piece.size();
    taken += length;
  }
  return taken;
}

std::string_view withoutPartialTail(std::string_view text) {
  // A sequence has at most 4 bytes, so only the last 3 can start one that
  // the end cuts short.
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if (isContinuation(byte)) continue;
    const std::size_t length = sequenceLength(byte);
    if (length > back) return text.substr(0, size - back);
    break;
  }
  return text;
}
