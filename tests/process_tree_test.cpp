// The process tree as /proc shows it, on real commands: their children,
// the whole subtree, and the environment they started with.
#include "process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A shell whose child is a shell whose child sleeps: three levels, with an
// environment entry added and one replaced.
TEST(ProcessTree, FindsEveryLevelAndTheEnvironmentEachStartedWith) {
  if (!proctree::procIsOurs()) GTEST_SKIP() << "/proc is another namespace's";
  std::optional<ChildProcess> shell = ChildProcess::spawnShell(
      "sh -c 'sleep 60; :' & wait", {}, {"TICKWORK_RUN=7.42", "HOME=/nowhere"});
  ASSERT_TRUE(shell);
  std::vector<pid_t> below;
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        below = proctree::descendantsOf(shell->pid());
        return below.size() == 2;
      },
      10s));
  EXPECT_TRUE(contains(proctree::childrenOf(::getpid()), shell->pid()));
  const std::vector<pid_t> children = proctree::childrenOf(shell->pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(below.front(), children.front());  // parents first
  for (const pid_t pid : {shell->pid(), below[0], below[1]}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(proctree::startingEnvironment(pid, "TICKWORK_RUN"), "7.42");
    EXPECT_EQ(proctree::startingEnvironment(pid, "HOME"), "/nowhere");
    EXPECT_EQ(proctree::startingEnvironment(pid, "TICKWORK_RU"), std::nullopt);
  }
  for (const pid_t pid : below) ::kill(pid, SIGKILL);
  shell->signalGroup(SIGKILL);
  shell->reap();
  EXPECT_TRUE(proctree::childrenOf(shell->pid()).empty());
  EXPECT_EQ(proctree::startingEnvironment(shell->pid(), "HOME"), std::nullopt);
}

}  // namespace
