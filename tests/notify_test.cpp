// The service manager's handshake, received on a datagram socket of the
// test's own, as systemd would receive it.
#include "notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::NotifySocket;
using testutil::ScopedEnv;

std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

Logger::Options quietLogger() {
  Logger::Options options;
  options.consoleLevel = LogLevel::Warn;
  return options;
}

TEST(ServiceNotifier, SendsTheHandshakeInOrder) {
  NotifySocket socket;
  ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  Logger logger(quietLogger());
  ServiceNotifier notifier(logger);
  ASSERT_TRUE(notifier.active());

  const std::uint64_t before = monotonicMicros();
  notifier.ready("Scheduling 2 job(s)\nsecond line");
  notifier.reloading();
  notifier.ready();
  notifier.watchdog();
  notifier.stopping();
  const std::uint64_t after = monotonicMicros();

  std::vector<std::string> received;
  while (const auto message = socket.receive(1s)) {
    received.push_back(*message);
    if (received.size() == 5) break;
  }
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0], "READY=1\nSTATUS=Scheduling 2 job(s) second line");
  ASSERT_THAT(received[1], testing::StartsWith("RELOADING=1\nMONOTONIC_USEC="));
  const std::uint64_t stamp = std::stoull(received[1].substr(27));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(received[2], "READY=1");
  EXPECT_EQ(received[3], "WATCHDOG=1");
  EXPECT_EQ(received[4], "STOPPING=1");
  EXPECT_EQ(socket.receive(0ms), std::nullopt);
}

TEST(ServiceNotifier, SendsNothingWithoutASocket) {
  NotifySocket socket;
  ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  ScopedEnv watchdog("WATCHDOG_USEC", "1000000");
  Logger logger(quietLogger());
  testutil::CaptureStream errors(std::cerr);
  ServiceNotifier notifier(logger);
  EXPECT_FALSE(notifier.active());
  EXPECT_EQ(notifier.watchdogInterval(), std::nullopt);
  notifier.ready();
  notifier.watchdog();
  notifier.stopping();
  EXPECT_EQ(socket.receive(0ms), std::nullopt);
  EXPECT_EQ(errors.text(), "");
}

TEST(ServiceNotifier, WarnsOnceWhenTheManagerIsGone) {
  testutil::TempDir dir;
  ScopedEnv notify("NOTIFY_SOCKET", (dir.path() / "gone.sock").string());
  Logger logger(quietLogger());
  testutil::CaptureStream errors(std::cerr);
  ServiceNotifier notifier(logger);
  notifier.ready();
  notifier.watchdog();
  notifier.watchdog();
  EXPECT_THAT(testutil::consoleMessages(errors.text()),
              testing::ElementsAre("WARN  Cannot notify the service manager: "
                                   "No such file or directory"));
}

struct WatchdogCase {
  const char* name;
  std::optional<std::string> usec;
  std::optional<std::string> pid;  // "self": this process
  std::optional<std::chrono::milliseconds> interval;
};

TEST(ServiceNotifier, WatchdogIntervalIsHalfOfWatchdogUsec) {
  NotifySocket socket;
  ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  const WatchdogCase cases[] = {
      {.name = "unset",
       .usec = std::nullopt,
       .pid = std::nullopt,
       .interval = std::nullopt},
      {.name = "ten seconds",
       .usec = "10000000",
       .pid = std::nullopt,
       .interval = 5000ms},
      {.name = "for this process",
       .usec = "3000000",
       .pid = "self",
       .interval = 1500ms},
      {.name = "for another process",
       .usec = "3000000",
       .pid = "1",
       .interval = std::nullopt},
      {.name = "below a millisecond",
       .usec = "1000",
       .pid = std::nullopt,
       .interval = 1ms},
      {.name = "zero",
       .usec = "0",
       .pid = std::nullopt,
       .interval = std::nullopt},
      {.name = "not a number",
       .usec = "soon",
       .pid = std::nullopt,
       .interval = std::nullopt},
  };
  Logger logger(quietLogger());
  for (const WatchdogCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid(
        "WATCHDOG_PID",
        c.pid == "self" ? std::optional(std::to_string(::getpid())) : c.pid);
    EXPECT_EQ(ServiceNotifier(logger).watchdogInterval(), c.interval);
  }
}

}  // namespace
