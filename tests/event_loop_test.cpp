#include "event_loop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostedTasksRunOnTheLoopInOrder) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread poster([&] {
    loop.post([&] { seen.push_back(1); });
    loop.post([&] {
      seen.push_back(2);
      ranOn = std::this_thread::get_id();
    });
  });
  loop.runUntil([&] { return seen.size() == 2; });
  poster.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, loopThread);
}

TEST(EventLoop, TimersFireOnceOrRepeatAndStop) {
  EventLoop loop;
  int once = 0;
  int repeated = 0;
  LoopTimer single(loop, [&] { ++once; });
  LoopTimer repeating(loop, [&] { ++repeated; });
  LoopTimer stopper(loop, [&] { repeating.stop(); });
  single.start(1ms);
  repeating.start(1ms, 1ms);
  loop.runUntil([&] { return repeated >= 3; });
  stopper.start(0ms);
  loop.runUntil([&] { return !repeating.active(); });
  const int afterStop = repeated;
  single.start(2ms);
  loop.runUntil([&] { return once == 2; });
  EXPECT_EQ(once, 2);
  EXPECT_EQ(repeated, afterStop);
  EXPECT_FALSE(single.active());
}

// The logger's hooks count on it: the one that writes gathered lines is
// made after the one that arms watches for what is left pending.
TEST(EventLoop, BeforeWaitHooksRunNewestFirstOnEveryTurn) {
  EventLoop loop;
  std::vector<char> seen;
  const BeforeWait older(loop, [&] { seen.push_back('o'); });
  const BeforeWait newer(loop, [&] { seen.push_back('n'); });
  // The timer only keeps the loop turning: one turn can fire it twice (it
  // runs again after the poll), so the turns are counted by the hooks.
  LoopTimer tick(loop, [] {});
  tick.start(0ms, 1ms);
  loop.runUntil([&] { return seen.size() >= 4; });
  for (std::size_t i = 0; i + 1 < seen.size(); i += 2) {
    EXPECT_EQ(seen[i], 'n');
    EXPECT_EQ(seen[i + 1], 'o');
  }
}

TEST(EventLoop, WatchesTellWhenADescriptorIsReady) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int seen = 0;
  {
    FdWatch watch(loop, fds[0], [&](int events) { seen |= events; });
    watch.start(FdWatch::kReadable);
    loop.poll();
    EXPECT_EQ(seen, 0);  // nothing to read yet
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.runUntil([&] { return seen != 0; });
    EXPECT_EQ(seen, FdWatch::kReadable);
  }
  loop.poll();  // the watch's handle closes
  ::close(fds[0]);
  ::close(fds[1]);
}

// File changes are the jobs-file watch's (file_watch.h), on the same loop.
TEST(EventLoop, SignalWatchCallsBack) {
  EventLoop loop;
  bool signalled = false;
  SignalWatch usr2(loop, SIGUSR2, [&] { signalled = true; });
  ::raise(SIGUSR2);
  loop.runUntil([&] { return signalled; });
  EXPECT_TRUE(signalled);
}

}  // namespace
