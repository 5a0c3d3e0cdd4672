// Whole lines to standard output or standard error without ever waiting
// for their reader: what the descriptor cannot take at once waits in a
// bounded buffer, and lines that find the buffer full are dropped and
// counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class ConsoleWriter {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  /// Writes to `fd`, which its owner keeps open. The file description
  /// behind `fd` is shared with whoever started us and is never changed:
  /// pipes, FIFOs and terminals are opened again through /proc/self/fd as
  /// a non-blocking description of our own, sockets are sent to with
  /// MSG_DONTWAIT, and regular files, which never make a writer wait, are
  /// written as they are. Where the reopen is refused (a terminal of
  /// another user), a write waits only when poll says the descriptor
  /// cannot take anything, which keeps short lines from waiting.
  explicit ConsoleWriter(int fd, std::size_t bufferBytes = kBufferBytes);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  /// Writes `line` whole now, or keeps what the descriptor did not take for
  /// later; returns false when the line was dropped because the buffer is
  /// full. Lines are never torn: one that was started is finished first.
  /// Write errors (a reader that has gone) discard the line silently.
  bool write(std::string_view line);
  /// As write() for the lines in `text`, line `i` ending at `ends[i]`, with
  /// one write for all; returns how many of them were dropped.
  std::size_t writeLines(std::string_view text,
                         std::span<const std::size_t> ends);
  /// Writes as much of the buffer as the descriptor takes now.
  void flush();
  /// Waits for the buffer to drain (at exit) as long as the reader takes
  /// something at least every `stallLimit`.
  void drain(std::chrono::milliseconds stallLimit);
  bool pending() const { return sent_ < buffer_.size(); }
  /// The descriptor to wait on for POLLOUT while pending().
  int pollFd() const { return fd_; }
  /// Lines dropped since the last report, once the buffer has drained and
  /// the reader is back; 0 otherwise. Resets the count it returns.
  std::uint64_t takeDropped();

 private:
  enum class Mode { Direct, NonBlocking, Socket, Polled };

  // Writes at most `size` bytes without waiting; the count written, 0 when
  // the descriptor cannot take anything now, -1 on an error.
  long long writeSome(const char* data, std::size_t size);

  int fd_;
  bool ownsFd_ = false;
  Mode mode_ = Mode::Direct;
  std::size_t bufferBytes_;
  std::string buffer_;    // whole lines, the first perhaps partly sent
  std::size_t sent_ = 0;  // bytes of buffer_ already written
  std::uint64_t dropped_ = 0;
};
