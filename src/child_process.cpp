// Starting a job's commands with posix_spawn, and their pipes and pidfds.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace {

// The commands started and not reaped yet. A command is added in the same
// hold of the lock as its spawn, and removed in the same hold as its reap,
// so the orphan reaper never sees one of ours as a stranger.
std::mutex g_commandsMutex;
std::unordered_set<pid_t> g_liveCommands;
bool g_reapingOrphans = false;  // under the lock

// Reaps ended children until the next one is a live command (its owner
// reaps it, and then this goes on) or none is left. The kernel's own
// numbers, from waitid: /proc may show another PID namespace's.
void reapOrphansLocked() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0 || g_liveCommands.contains(info.si_pid)) return;
    while (::waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Our environment with `added` in it, each replacing its namesake. The
// pointers lead into `environ` and `added`, which outlive the spawn.
std::vector<char*> environmentWith(const std::vector<std::string>& added) {
  std::vector<char*> entries;
  const auto nameOf = [](std::string_view entry) {
    return entry.substr(0, entry.find('='));
  };
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    const std::string_view name = nameOf(*at);
    bool replaced = false;
    for (const std::string& entry : added) {
      replaced = replaced || nameOf(entry) == name;
    }
    if (!replaced) entries.push_back(*at);
  }
  for (const std::string& entry : added) {
    entries.push_back(const_cast<char*>(entry.c_str()));
  }
  entries.push_back(nullptr);
  return entries;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets `target` in the child from `fd`, or from /dev/null.
int addStream(posix_spawn_file_actions_t& actions, int fd, int target,
              int nullFlags) {
  if (fd < 0) {
    return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                            nullFlags, 0);
  }
  // The copy dup2 makes is not close-on-exec, while `fd` itself is.
  return posix_spawn_file_actions_adddup2(&actions, fd, target);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawnShell(
    const std::string& command, const Stdio& stdio,
    const std::vector<std::string>& environment,
    const std::filesystem::path& cwd) {
  SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // A session of its own: the terminal's Ctrl+C reaches the scheduler only,
  // which decides when its commands end, and the whole group can be ended
  // at once. Every signal back to its default action, none blocked.
  int failed =
      posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID |
                                                      POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETSIGMASK) ||
      posix_spawnattr_setsigdefault(&setup.attributes, &all) ||
      posix_spawnattr_setsigmask(&setup.attributes, &none) ||
      addStream(setup.actions, stdio.in, STDIN_FILENO, O_RDONLY) ||
      addStream(setup.actions, stdio.out, STDOUT_FILENO, O_WRONLY) ||
      addStream(setup.actions, stdio.err, STDERR_FILENO, O_WRONLY) ||
      // Descriptors a script opened itself are not close-on-exec.
      posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) ||
      // In the child only: the folder is the command's, never ours, so
      // that runs going on together each keep their own.
      (!cwd.empty() &&
       posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str()));
  if (failed != 0) {
    errno = failed;
    return std::nullopt;
  }
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char* argv[] = {shell, option, const_cast<char*>(command.c_str()), nullptr};
  std::vector<char*> envp = environmentWith(environment);
  pid_t pid = -1;
  std::unique_lock<std::mutex> lock(g_commandsMutex);
  failed = posix_spawn(&pid, shell, &setup.actions, &setup.attributes, argv,
                       envp.data());
  if (failed != 0) {
    errno = failed;
    return std::nullopt;
  }
  g_liveCommands.insert(pid);
  lock.unlock();
  // The pid cannot be recycled before we reap it, so this names our child;
  // a pidfd is close-on-exec from the start.
  // Through syscall(): glibc 2.36's header for it lacks C linkage in C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const std::lock_guard<std::mutex> reaped(g_commandsMutex);
    g_liveCommands.erase(pid);
    errno = error;
    return std::nullopt;
  }
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() { closeFd(pidfd_); }

bool ChildProcess::exited() const {
  if (reaped_) return true;
  pollfd ready{pidfd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

std::optional<int> ChildProcess::tryReap() {
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t done = 0;
  const std::lock_guard<std::mutex> lock(g_commandsMutex);
  while ((done = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return std::nullopt;
  reaped_ = true;
  g_liveCommands.erase(pid_);
  // An orphan that ended behind it waited for this.
  if (g_reapingOrphans) reapOrphansLocked();
  return status;
}

int ChildProcess::reap() {
  int status = 0;
  if (reaped_) return status;
  // Not under the lock, which would hold up the orphan reaper for as long
  // as the command runs; until it is removed below the reaper leaves its
  // number alone, and nothing else can have it while it is unreaped.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  const std::lock_guard<std::mutex> lock(g_commandsMutex);
  g_liveCommands.erase(pid_);
  if (g_reapingOrphans) reapOrphansLocked();
  return status;
}

bool ChildProcess::isLiveCommand(pid_t pid) {
  const std::lock_guard<std::mutex> lock(g_commandsMutex);
  return g_liveCommands.contains(pid);
}

void ChildProcess::reapOrphans() {
  const std::lock_guard<std::mutex> lock(g_commandsMutex);
  g_reapingOrphans = true;
  reapOrphansLocked();
}

void ChildProcess::signalGroup(int signal) const {
  if (!reaped_) ::kill(-pid_, signal);
}

bool makePipe(int fds[2], bool nonBlockingRead, bool nonBlockingWrite) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (nonBlockingRead) fcntl(fds[0], F_SETFL, O_NONBLOCK);
  if (nonBlockingWrite) fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
