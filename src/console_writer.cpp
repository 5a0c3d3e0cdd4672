// Lines to standard output or error without waiting for their reader.
#include "console_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

ConsoleWriter::ConsoleWriter(int fd, std::size_t bufferBytes)
    : fd_(fd), bufferBytes_(bufferBytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;  // closed: writes fail and are lost
  if (S_ISSOCK(info.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // O_NONBLOCK on `fd` itself would change the description we share with
    // the shell and the terminal, and they would see EAGAIN. O_NOCTTY: a
    // terminal opened again must not become our controlling terminal.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own =
        ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      ownsFd_ = true;
      mode_ = Mode::NonBlocking;
    } else {
      mode_ = Mode::Polled;
    }
  }
}

ConsoleWriter::~ConsoleWriter() {
  if (ownsFd_) ::close(fd_);
}

long long ConsoleWriter::writeSome(const char* data, std::size_t size) {
  for (;;) {
    ssize_t written = 0;
    switch (mode_) {
      case Mode::Socket:
        written = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) {
          mode_ = Mode::Direct;
          continue;
        }
        break;
      case Mode::Polled: {
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 0) <= 0) return 0;
        // An error or hang-up is left for the write to report.
        [[fallthrough]];
      }
      case Mode::Direct:
      case Mode::NonBlocking:
        written = ::write(fd_, data, size);
        break;
    }
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool ConsoleWriter::write(std::string_view line) {
  const std::size_t end = line.size();
  return writeLines(line, {&end, 1}) == 0;
}

std::size_t ConsoleWriter::writeLines(std::string_view text,
                                      std::span<const std::size_t> ends) {
  flush();
  std::size_t line = 0;
  std::size_t begin = 0;  // where line `line` starts in `text`
  if (!pending()) {
    const long long written = writeSome(text.data(), text.size());
    if (written < 0) return 0;  // a console error loses the lines quietly
    const auto done = static_cast<std::size_t>(written);
    if (done == text.size()) return 0;
    while (line < ends.size() && ends[line] <= done) begin = ends[line++];
    if (done > begin) {
      // Started lines are always finished, so the rest of this one is kept
      // even when it is larger than the buffer's bound.
      buffer_.assign(text.substr(done, ends[line] - done));
      sent_ = 0;
      begin = ends[line++];
    }
  }
  // The lines not started wait in the buffer while they fit its bound.
  std::size_t dropped = 0;
  for (; line < ends.size(); begin = ends[line++]) {
    const std::size_t size = ends[line] - begin;
    if (buffer_.size() - sent_ + size > bufferBytes_) {
      ++dropped;
      continue;
    }
    buffer_.append(text.substr(begin, size));
  }
  dropped_ += dropped;
  return dropped;
}

void ConsoleWriter::flush() {
  while (pending()) {
    const long long written =
        writeSome(buffer_.data() + sent_, buffer_.size() - sent_);
    if (written == 0) {
      // What was sent is let go, so that a slow reader cannot make the
      // buffer grow past its bound.
      if (sent_ > buffer_.size() / 2) {
        buffer_.erase(0, sent_);
        sent_ = 0;
      }
      return;
    }
    if (written < 0) {
      sent_ = buffer_.size();  // the reader has gone: nothing to keep
    } else {
      sent_ += static_cast<std::size_t>(written);
    }
  }
  buffer_.clear();
  sent_ = 0;
}

void ConsoleWriter::drain(std::chrono::milliseconds stallLimit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + stallLimit;
  flush();
  while (pending()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 &&
        errno != EINTR) {
      return;
    }
    const std::size_t before = buffer_.size() - sent_;
    flush();
    // A reader that keeps taking gets everything, however slow it is.
    if (buffer_.size() - sent_ < before) deadline = Clock::now() + stallLimit;
  }
}

std::uint64_t ConsoleWriter::takeDropped() {
  if (pending() || dropped_ == 0) return 0;
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}
