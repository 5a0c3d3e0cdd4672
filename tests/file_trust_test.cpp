/*
 * Gives real files a chosen mode and owner and checks what filetrust::problem says of them:
 * nothing, or a message that ends in the path it was given. Both tests go through problemOfOpened,
 * which takes the status from an open descriptor, so a link is followed before anything is judged.
 * The table covers modes and owners, the second test symbolic links. Rows that change owner or
 * group need root and are passed over otherwise.
 */
#include "file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using testutil::TempDir;

// The ids need no account behind them, since chown takes bare numbers.
constexpr uid_t kOtherUser = 54321;
constexpr gid_t kOtherGroup = 54321;

// Where a file is both writable by others and owned by another user, the message about writing is
// the one expected, as the 0666 row with otherOwner shows.
struct TrustCase {
  const char* label;
  mode_t mode;
  bool otherOwner = false;
  bool otherGroup = false;
  const char* problem = nullptr;  // nullptr: trusted
};

// Only the user tickwork runs as and root may be able to change the file;
// a group that may only read it does not matter.
constexpr TrustCase kTrustCases[] = {
    {.label = "owner only", .mode = 0600},
    {.label = "readable by all", .mode = 0644},
    {.label = "executable", .mode = 0755},
    {.label = "read-only", .mode = 0400},
    {.label = "another group may read", .mode = 0640, .otherGroup = true},
    {.label = "group-writable",
     .mode = 0664,
     .problem = "Script is writable by other users: "},
    {.label = "group-writable, another group",
     .mode = 0620,
     .otherGroup = true,
     .problem = "Script is writable by other users: "},
    {.label = "world-writable",
     .mode = 0646,
     .problem = "Script is writable by other users: "},
    {.label = "world-writable and owned by another user",
     .mode = 0666,
     .otherOwner = true,
     .problem = "Script is writable by other users: "},
    {.label = "owned by another user",
     .mode = 0644,
     .otherOwner = true,
     .problem = "Script is owned by another user: "},
    {.label = "owned by another user, owner only",
     .mode = 0600,
     .otherOwner = true,
     .problem = "Script is owned by another user: "},
};

// The check on the status of an opened file, as the script runner makes it.
std::optional<std::string> problemOfOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  return filetrust::problem(info, "Script", path);
}

TEST(FileTrust, JudgesModeAndOwner) {
  bool skippedOwners = false;
  for (const TrustCase& c : kTrustCases) {
    SCOPED_TRACE(c.label);
    // Only the rows that need chown to another id are left out; the mode rows still run for an
    // ordinary user.
    if ((c.otherOwner || c.otherGroup) && ::geteuid() != 0) {
      skippedOwners = true;
      continue;
    }
    TempDir dir;
    const std::string path = dir.writeFile("job.lua", "").string();
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // An id of -1 tells chown to leave that owner or group as it is, so rows without either flag
    // pass through here unchanged.
    ASSERT_EQ(::chown(path.c_str(), c.otherOwner ? kOtherUser : uid_t(-1),
                      c.otherGroup ? kOtherGroup : gid_t(-1)),
              0)
        << std::strerror(errno);
    const std::optional<std::string> problem = problemOfOpened(path);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      EXPECT_EQ(problem, c.problem + path);
    }
  }
  // Skipping after the loop lets the other rows be judged first, and still reports that the table
  // was not covered in full.
  if (skippedOwners) {
    GTEST_SKIP() << "rows with another owner or group need root to chown";
  }
}

// A symbolic link is judged by the file it leads to, which is what runs;
// the link's own mode (always 0777) means nothing.
TEST(FileTrust, JudgesTheTargetOfASymbolicLink) {
  TempDir dir;
  const auto safe = dir.writeFile("safe.lua", "");
  const auto open = dir.writeFile("open.lua", "");
  ASSERT_EQ(::chmod(safe.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  const std::string toSafe = (dir.path() / "to-safe.lua").string();
  const std::string toOpen = (dir.path() / "to-open.lua").string();
  ASSERT_EQ(::symlink(safe.c_str(), toSafe.c_str()), 0);
  ASSERT_EQ(::symlink(open.c_str(), toOpen.c_str()), 0);
  EXPECT_EQ(problemOfOpened(toSafe), std::nullopt);
  // The mode comes from the target, but the message names the link, the path the caller used.
  EXPECT_EQ(problemOfOpened(toOpen),
            "Script is writable by other users: " + toOpen);
}

}  // namespace
