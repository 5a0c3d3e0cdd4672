// Starting a job's commands with posix_spawn, and their pipes and pidfds.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

extern char** environ;

namespace {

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

// Our environment with `extra` in place of any variable of the same name,
// as posix_spawn takes it; `texts` owns the strings.
std::vector<char*> mergedEnvironment(const CommandEnvironment& extra,
                                     std::vector<std::string>& texts) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(
        extra.begin(), extra.end(),
        [&](const auto& variable) { return variable.first == name; });
    if (!replaced) texts.emplace_back(text);
  }
  for (const auto& [name, value] : extra) texts.push_back(name + "=" + value);
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawnShell(
    const std::string& command, const Stdio& stdio,
    const CommandEnvironment* env, const std::filesystem::path& cwd) {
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
  pid_t pid = -1;
  std::vector<std::string> texts;
  const std::vector<char*> merged =
      env != nullptr ? mergedEnvironment(*env, texts) : std::vector<char*>();
  failed = posix_spawn(&pid, shell, &setup.actions, &setup.attributes, argv,
                       env != nullptr ? merged.data() : environ);
  if (failed != 0) {
    errno = failed;
    return std::nullopt;
  }
  // The pid cannot be recycled before we reap it, so this names our child;
  // a pidfd is close-on-exec from the start.
  // Through syscall(): glibc 2.36's header for it lacks C linkage in C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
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
  while ((done = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

int ChildProcess::reap() {
  int status = 0;
  if (reaped_) return status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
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
