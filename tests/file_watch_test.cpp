// The jobs file watch on a loop of the test's own, changed the ways editors
// and container platforms change it.
#include "file_watch.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <uv.h>

#include "event_loop.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempDir;

constexpr auto kSettle = 40ms;
// Long enough for a settle time and the comparison after it, several times
// over.
constexpr auto kQuiet = 300ms;

void renameOver(const TempDir& dir, const fs::path& name,
                const std::string& content) {
  dir.writeFile(fs::path(name).concat(".new"), content);
  fs::rename(dir.path() / fs::path(name).concat(".new"), dir.path() / name);
}

class FileWatchTest : public testing::Test {
 protected:
  ~FileWatchTest() override {
    watch_.reset();
    // The watch's handles finish closing on this turn; any other than the
    // loop's own wake-up handle would be one the watch left open.
    loop_.poll();
    int open = 0;
    uv_walk(
        loop_.raw(),
        [](uv_handle_t* handle, void* count) {
          if (!uv_is_closing(handle)) ++*static_cast<int*>(count);
        },
        &open);
    EXPECT_EQ(open, 1);
  }

  void watch(const fs::path& file, std::chrono::milliseconds settle = kSettle) {
    watched_ = file;
    watch_ = std::make_unique<FileWatch>(
        loop_, file,
        [this] {
          ++changes_;
          std::error_code error;
          seen_ = fs::exists(watched_, error) ? testutil::readFile(watched_)
                                              : "(missing)";
        },
        settle);
    watch_->start();
  }

  // Runs the loop until `done` or `limit`; `tick`, when given, runs every
  // 5 ms meanwhile, on the loop.
  void runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit,
                std::function<void()> tick = {}) {
    uv_timer_t timer;
    uv_timer_init(loop_.raw(), &timer);
    timer.data = &tick;
    // A tick keeps UV_RUN_ONCE from blocking past the limit.
    uv_timer_start(
        &timer,
        [](uv_timer_t* t) {
          auto& fn = *static_cast<std::function<void()>*>(t->data);
          if (fn) fn();
        },
        5, 5);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      uv_run(loop_.raw(), UV_RUN_ONCE);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    uv_run(loop_.raw(), UV_RUN_NOWAIT);
  }

  void waitForChange() {
    const int before = changes_;
    runUntil([&] { return changes_ > before; }, 5s);
  }
  void runQuietly() {
    runUntil([] { return false; }, kQuiet);
  }

  EventLoop loop_;
  TempDir dir_;
  fs::path watched_;
  std::unique_ptr<FileWatch> watch_;
  int changes_ = 0;
  std::string seen_;
};

struct ChangeCase {
  const char* name;
  // Builds the first state and returns the path to watch.
  std::function<fs::path(const TempDir&)> setup;
  std::function<void(const TempDir&)> change;
  const char* seen;  // the file as the callback finds it
};

// The container platforms' layout: the file is a link through "..data",
// itself a link to a folder of the current version.
fs::path mountedConfig(const TempDir& dir) {
  dir.writeFile("mount/..v1/jobs.json", "one");
  fs::create_directory_symlink("..v1", dir.path() / "mount/..data");
  fs::create_symlink("..data/jobs.json", dir.path() / "mount/jobs.json");
  return dir.path() / "mount/jobs.json";
}

void swapMountedConfig(const TempDir& dir) {
  dir.writeFile("mount/..v2/jobs.json", "two");
  fs::create_directory_symlink("..v2", dir.path() / "mount/..data_tmp");
  fs::rename(dir.path() / "mount/..data_tmp", dir.path() / "mount/..data");
  fs::remove_all(dir.path() / "mount/..v1");
}

TEST_F(FileWatchTest, SeesEachKindOfChangeOnce) {
  const auto plain = [](const TempDir& dir) {
    return dir.writeFile("jobs.json", "one");
  };
  const ChangeCase cases[] = {
      {.name = "written in place",
       .setup = plain,
       .change = [](const TempDir& dir) { dir.writeFile("jobs.json", "two"); },
       .seen = "two"},
      {.name = "renamed over",
       .setup = plain,
       .change =
           [](const TempDir& dir) { renameOver(dir, "jobs.json", "two"); },
       .seen = "two"},
      {.name = "a swapped link folder",
       .setup = mountedConfig,
       .change = swapMountedConfig,
       .seen = "two"},
      {.name = "a link to another folder, target written in place",
       .setup =
           [](const TempDir& dir) {
             dir.writeFile("real/jobs.json", "one");
             fs::create_directory(dir.path() / "conf");
             fs::create_symlink("../real/jobs.json",
                                dir.path() / "conf/jobs.json");
             return dir.path() / "conf/jobs.json";
           },
       .change =
           [](const TempDir& dir) { dir.writeFile("real/jobs.json", "two"); },
       .seen = "two"},
      {.name = "removed",
       .setup = plain,
       .change =
           [](const TempDir& dir) { fs::remove(dir.path() / "jobs.json"); },
       .seen = "(missing)"},
      {.name = "created",
       .setup = [](const TempDir& dir) { return dir.path() / "jobs.json"; },
       .change = [](const TempDir& dir) { dir.writeFile("jobs.json", "two"); },
       .seen = "two"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    watch(c.setup(dir));
    changes_ = 0;
    c.change(dir);
    waitForChange();
    runQuietly();
    EXPECT_EQ(changes_, 1);
    EXPECT_EQ(seen_, c.seen);
    // The watch follows the new layout: a second change is seen too.
    if (std::string(c.seen) != "(missing)") {
      dir.writeFile(fs::relative(fs::canonical(watched_), dir.path()), "three");
      waitForChange();
      EXPECT_EQ(changes_, 2);
      EXPECT_EQ(seen_, "three");
    }
  }
}

TEST_F(FileWatchTest, ABurstOfWritesIsSeenOnceWhole) {
  dir_.writeFile("jobs.json", "start");
  // The real settle time: a busy machine must not stall the loop past it
  // between two writes.
  watch(dir_.path() / "jobs.json", FileWatch::kSettle);
  int writes = 0;
  // One write every 5 ms on the loop itself, so that the watch sees the
  // burst as it happens, then the last one renamed over.
  runUntil([&] { return writes == 20; }, 5s,
           [&] {
             if (writes == 20) return;
             ++writes;
             if (writes < 20) {
               dir_.writeFile("jobs.json", "part " + std::to_string(writes));
             } else {
               renameOver(dir_, "jobs.json", "whole");
             }
           });
  waitForChange();
  runQuietly();
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(seen_, "whole");
}

TEST_F(FileWatchTest, AFolderThatNeverFallsQuietStillReportsTheChange) {
  dir_.writeFile("jobs.json", "one");
  watch(dir_.path() / "jobs.json");
  dir_.writeFile("jobs.json", "two");
  int writes = 0;
  // A neighbour written every 5 ms, as a busy database would be.
  runUntil([&] { return changes_ > 0; }, 5s,
           [&] { dir_.writeFile("tickwork.db", std::to_string(++writes)); });
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(seen_, "two");
}

TEST_F(FileWatchTest, NothingChangedMeansNoCallback) {
  dir_.writeFile("jobs.json", "same");
  watch(dir_.path() / "jobs.json");
  dir_.writeFile("jobs.json", "same");         // rewritten as it was
  renameOver(dir_, "jobs.json", "same");       // replaced by a copy
  dir_.writeFile("tickwork.db", "neighbour");  // another file in the folder
  fs::last_write_time(dir_.path() / "jobs.json",
                      fs::file_time_type::clock::now());
  runQuietly();
  EXPECT_EQ(changes_, 0);
}

TEST_F(FileWatchTest, AFolderThatCannotBeWatchedIsAnError) {
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { watch(dir_.path() / "missing/jobs.json"); },
      "Cannot watch " + (dir_.path() / "missing").string() +
          ": no such file or directory");
}

}  // namespace
