#include "console_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Both ends of a channel that a reader can stop reading: a pipe, a
// terminal (the writer on its slave side) or a stream socket.
struct Channel {
  int reader = -1;
  int writer = -1;
};

Channel makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[0], fds[1]};
}

Channel makeTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return {};
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // bytes through as they are, no echo
  ::tcsetattr(slave, TCSANOW, &raw);
  return {master, slave};
}

Channel makeSocket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  int size = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {fds[0], fds[1]};
}

std::string readAvailable(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return text;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// The reader stops; the writer never waits, keeps whole lines up to its
// bound, drops and counts the rest, and leaves the descriptor it was given
// as it was. Once the reader is back, what was kept arrives whole and in
// order, and the count is handed over once. Lines handed over together
// fare as they would one by one.
TEST(ConsoleWriter, NeverWaitsForAStalledReaderAndNeverTearsALine) {
  struct Case {
    const char* name;
    Channel (*make)();
  };
  constexpr Case kCases[] = {
      {"pipe", makePipe}, {"terminal", makeTerminal}, {"socket", makeSocket}};
  constexpr int kLines = 2000;
  constexpr std::size_t kBufferBytes = 16 * 1024;
  for (const Case& c : kCases) {
    for (const int perWrite : {1, 7, 100}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", " << perWrite << " line(s) per write");
      const Channel channel = c.make();
      ASSERT_GE(channel.writer, 0);
      const int flagsBefore = ::fcntl(channel.writer, F_GETFL);
      std::string kept;
      int dropped = 0;
      std::uint64_t reported = 0;
      {
        ConsoleWriter writer(channel.writer, kBufferBytes);
        const auto line = [](int i) {
          return "line " + std::to_string(i) + " " + std::string(90, 'x') +
                 "\n";
        };
        for (int i = 0; i < kLines; i += perWrite) {
          if (perWrite == 1) {
            if (!writer.write(line(i))) ++dropped;
            continue;
          }
          std::string text;
          std::vector<std::size_t> ends;
          for (int j = i; j < std::min(kLines, i + perWrite); ++j) {
            text += line(j);
            ends.push_back(text.size());
          }
          dropped += static_cast<int>(writer.writeLines(text, ends));
        }
        EXPECT_TRUE(writer.pending());
        EXPECT_EQ(writer.takeDropped(), 0u) << "reported before the reader";
        EXPECT_EQ(::fcntl(channel.writer, F_GETFL), flagsBefore);
        for (int turn = 0; turn < 10000 && writer.pending(); ++turn) {
          kept += readAvailable(channel.reader);
          writer.flush();
        }
        EXPECT_FALSE(writer.pending());
        reported = writer.takeDropped();
        EXPECT_EQ(writer.takeDropped(), 0u);
      }
      kept += readAvailable(channel.reader);
      EXPECT_GT(dropped, 0);
      EXPECT_EQ(reported, static_cast<std::uint64_t>(dropped));
      int previous = -1;
      int count = 0;
      for (std::size_t start = 0; start < kept.size(); ++count) {
        const std::size_t end = kept.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a torn last line";
        const std::string line = kept.substr(start, end - start);
        ASSERT_EQ(line.size(),
                  5 + std::to_string(std::atoi(line.c_str() + 5)).size() + 91)
            << line;
        const int number = std::atoi(line.c_str() + 5);
        ASSERT_GT(number, previous);
        previous = number;
        start = end + 1;
      }
      EXPECT_EQ(count + dropped, kLines);
      ::close(channel.reader);
      ::close(channel.writer);
    }
  }
}

TEST(ConsoleWriter, ARegularFileTakesEveryLine) {
  char name[] = "/tmp/tickwork-console-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    ConsoleWriter writer(fd, 64);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(writer.write("0123456789\n"));
    EXPECT_FALSE(writer.pending());
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1100);
  ::close(fd);
  ::unlink(name);
}

}  // namespace
