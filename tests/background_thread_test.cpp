// The program's threads besides the loop's block every signal, so that the
// stop handlers (which set the Lua state's hook) run on the loop's thread.
#include "background_thread.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger.h"
#include "ledger_writer.h"
#include "logger.h"
#include "stop_signals.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct ThreadState {
  char state = '?';  // R running, S sleeping, ...
  std::uint64_t blocked = 0;
};

// Every thread of this process but the calling one. A thread that has not
// run yet still has the mask it was made with (all blocked, for a while):
// only one that sleeps has the mask it runs with.
std::vector<ThreadState> otherThreads() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::vector<ThreadState> threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    ThreadState thread;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) {
        thread.state = line.at(line.find_first_not_of(" \t", 6));
      } else if (line.rfind("SigBlk:", 0) == 0) {
        thread.blocked = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    threads.push_back(thread);
  }
  return threads;
}

bool blocksStopSignals(std::uint64_t mask) {
  for (const int signal : kStopSignals) {
    if ((mask & (std::uint64_t{1} << (signal - 1))) == 0) return false;
  }
  return true;
}

TEST(BackgroundThread, RunsWithSignalsBlockedAndLeavesTheCallersMask) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  bool blocked = false;
  std::thread thread = startBackgroundThread([&blocked] {
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    blocked = true;
    for (const int signal : kStopSignals) {
      blocked = blocked && sigismember(&mine, signal) == 1;
    }
  });
  thread.join();
  EXPECT_TRUE(blocked);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (const int signal : kStopSignals) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal));
  }
}

// The ledger's writer, the logger's late writer and the thread that ends
// the process at a third stop signal, all running at once.
TEST(BackgroundThread, TheProgramsOwnThreadsBlockStopSignals) {
  const testutil::TempDir dir;
  Logger logger(testutil::quietLoggerOptions());
  LogBatch batch(logger);
  LedgerOptions options;
  options.target = (dir.path() / "ledger.db").string();
  const std::unique_ptr<Ledger> ledger =
      Ledger::open(options, Ledger::Access::ReadWrite);
  LedgerWriter writer(*ledger, [](const WriteResult&) {}, {});
  writer.flush();  // the writer thread has run
  stopsignals::setAtOnce(nullptr);
  std::vector<ThreadState> threads;
  // Both wait for work once they have started.
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        threads = otherThreads();
        return threads.size() == 3 &&
               std::all_of(threads.begin(), threads.end(),
                           [](const ThreadState& t) { return t.state == 'S'; });
      },
      std::chrono::seconds(10)));
  for (const ThreadState& thread : threads) {
    EXPECT_TRUE(blocksStopSignals(thread.blocked))
        << std::hex << thread.blocked;
  }
}

}  // namespace
