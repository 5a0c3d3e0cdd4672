// Commands that job scripts start: `/bin/sh -c` in a session of their own,
// with default signal dispositions, an empty signal mask and no descriptor
// of ours but the three standard ones. Every live command is known here, so
// that the orphans this process inherits as a subreaper can be reaped
// without ever taking a command's exit status from the run that waits for
// it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// Variables a command gets on top of tickwork's own environment, each
/// (name, value); a name here replaces ours.
using CommandEnvironment = std::vector<std::pair<std::string, std::string>>;

/// A started command. Owns its pidfd (the exit notification) and reaps the
/// process at most once.
class ChildProcess {
 public:
  /// Descriptors for the child's standard streams; -1 gives /dev/null.
  struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
  };

  /// Starts `/bin/sh -c command`, with `environment` ("NAME=value"
  /// entries) added to ours, replacing variables of the same name, and in
  /// the folder `cwd` when it is not empty; our own environment and folder
  /// never change. On failure returns nullopt and leaves errno set.
  static std::optional<ChildProcess> spawnShell(
      const std::string& command, const Stdio& stdio,
      const std::vector<std::string>& environment = {},
      const std::filesystem::path& cwd = {});

  /// Whether `pid` is a command started here and not reaped yet.
  static bool isLiveCommand(pid_t pid);
  /// Reaps every ended child of this process that is not a live command:
  /// the orphans of commands' descendants, which a subreaper (or PID 1)
  /// inherits. From the first call on, a command's reap reaps them too.
  /// Only for a process whose children are all commands or orphans.
  static void reapOrphans();

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// Closes the pidfd; a process not reaped by then is left to its fate
  /// (callers reap or kill first).
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  /// Readable once the process has ended.
  int pidfd() const { return pidfd_; }
  /// True once the process has ended (it is not reaped by this).
  bool exited() const;
  /// Reaps an ended process and returns its wait status; nullopt while it
  /// runs. After success the pid is no longer ours.
  std::optional<int> tryReap();
  /// Reaps, waiting as long as it takes.
  int reap();
  bool reaped() const { return reaped_; }
  /// Sends `signal` to the whole process group; nothing once reaped, so
  /// that a recycled number is never signalled.
  void signalGroup(int signal) const;

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

/// Makes both ends of a new pipe close-on-exec; `nonBlockingRead` and
/// `nonBlockingWrite` choose which ends do not block. False on failure.
bool makePipe(int fds[2], bool nonBlockingRead, bool nonBlockingWrite);

/// Closes `fd` if it is open and sets it to -1.
void closeFd(int& fd);
