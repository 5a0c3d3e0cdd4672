// The jobs file watch: folder events, the settle time and the comparison.
#include "file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "text.h"
#include "time_util.h"

// The handles are the event loop's (a timer and a watch per folder), so
// their callbacks never outlive the Impl that owns them. onChange must not
// throw: the loop would drop the exception and the change with it.

namespace fs = std::filesystem;

namespace {

// A link chain longer than this is a loop; the kernel gives up at 40 too.
constexpr int kMaxLinkHops = 40;
// A folder that never falls quiet (a database written next to the jobs
// file) still has the file compared at least every this many settle times.
// A save that takes longer may be read half-written; its last write starts
// another comparison, which reports the whole file.
constexpr int kMaxDelaySettles = 10;

// What stat says of the file; equal signatures mean the content has not
// been replaced or rewritten since.
struct Signature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;

  bool operator==(const Signature&) const = default;
};

Signature signatureOf(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) *
                  timeutil::kNanosPerSecond +
              info.st_mtim.tv_nsec};
}

// The file as the last comparison found it; absent when it was missing or
// could not be read.
struct Snapshot {
  Signature signature;
  std::size_t contentHash = 0;
};

std::optional<Signature> statFile(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return signatureOf(info);
}

// Reads the file without blocking on a FIFO and hashes what it read; the
// signature comes from the descriptor that was read.
std::optional<Snapshot> readFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<Snapshot> snapshot;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string content;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        snapshot =
            Snapshot{signatureOf(info), std::hash<std::string>{}(content)};
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return snapshot;
}

// A folder to watch, named by its resolved path and told apart from a
// folder later made under the same name by its identity.
struct Folder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const Folder&) const = default;
  auto operator<=>(const Folder& other) const {
    return std::tie(path, device, inode) <=>
           std::tie(other.path, other.device, other.inode);
  }
};

// The folder of the file and of every symbolic link on the way to it, with
// the links inside each path resolved.
std::vector<Folder> foldersOf(const fs::path& file) {
  std::vector<Folder> folders;
  fs::path hop = file;
  for (int i = 0; i < kMaxLinkHops; ++i) {
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(hop.parent_path(), error);
    struct stat info {};
    if (!error && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      folders.push_back({folder.string(), info.st_dev, info.st_ino});
    }
    if (!fs::is_symlink(hop, error)) break;
    const fs::path target = fs::read_symlink(hop, error);
    if (error) break;
    hop = target.is_absolute() ? target : hop.parent_path() / target;
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

}  // namespace

struct FileWatch::Impl {
  using Clock = std::chrono::steady_clock;

  Impl(EventLoop& eventLoop, fs::path path, Callback callback,
       std::chrono::milliseconds settleTime)
      : loop_(eventLoop),
        file_(fs::absolute(std::move(path))),
        onChange_(std::move(callback)),
        settle_(settleTime),
        timer_(eventLoop, [this] { onSettled(); }) {}

  void start() {
    base_ = readFile(file_);
    const std::string problem = rewatch();
    struct stat own {};
    const fs::path ownFolder = file_.parent_path();
    const bool watchingOwn =
        ::stat(ownFolder.c_str(), &own) == 0 &&
        std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
          return f.device == own.st_dev && f.inode == own.st_ino;
        });
    if (!watchingOwn) {
      throw std::runtime_error(
          "Cannot watch " + pathText(ownFolder) + ": " +
          (problem.empty() ? "no such file or directory" : problem));
    }
  }

  // Watches the folders the file is reached through now; returns the first
  // reason a folder could not be watched, or an empty text.
  std::string rewatch() {
    const std::vector<Folder> wanted = foldersOf(file_);
    if (wanted == folders_ && !watches_.empty()) return {};
    watches_.clear();
    folders_.clear();
    std::string firstProblem;
    for (const Folder& folder : wanted) {
      auto watch = std::make_unique<FolderWatch>(loop_, [this] { onEvent(); });
      const std::string problem = watch->start(folder.path);
      if (!problem.empty()) {
        if (firstProblem.empty()) firstProblem = problem;
        continue;
      }
      watches_.push_back(std::move(watch));
      folders_.push_back(folder);
    }
    return firstProblem;
  }

  // Any event in a watched folder (re)starts the settle time, up to a limit
  // counted from the first event of the burst.
  void onEvent() {
    const Clock::time_point now = Clock::now();
    if (!pending_) {
      pending_ = true;
      burstStart_ = now;
    }
    const Clock::time_point latest = burstStart_ + settle_ * kMaxDelaySettles;
    const Clock::time_point due = std::min(now + settle_, latest);
    timer_.start(std::chrono::ceil<std::chrono::milliseconds>(
        due > now ? due - now : Clock::duration{}));
  }

  void onSettled() {
    pending_ = false;
    // A swapped link leads to other folders from now on.
    rewatch();
    if (changed()) onChange_();
  }

  // Compares the file with the base and makes it the new base.
  bool changed() {
    const std::optional<Signature> signature = statFile(file_);
    if (signature && base_ && *signature == base_->signature) return false;
    std::optional<Snapshot> now = signature ? readFile(file_) : std::nullopt;
    const bool differs =
        now.has_value() != base_.has_value() ||
        (now && base_ && now->contentHash != base_->contentHash);
    base_ = now;
    return differs;
  }

  EventLoop& loop_;
  fs::path file_;
  Callback onChange_;
  std::chrono::milliseconds settle_;
  LoopTimer timer_;
  std::vector<std::unique_ptr<FolderWatch>> watches_;
  std::vector<Folder> folders_;  // what `watches_` watch, in the same order
  std::optional<Snapshot> base_;
  bool pending_ = false;
  Clock::time_point burstStart_;
};

FileWatch::FileWatch(EventLoop& loop, fs::path file, Callback onChange,
                     std::chrono::milliseconds settle)
    : impl_(std::make_unique<Impl>(loop, std::move(file), std::move(onChange),
                                   settle)) {}

FileWatch::~FileWatch() = default;

void FileWatch::start() { impl_->start(); }
