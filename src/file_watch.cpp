#include "file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <uv.h>

#include "text.h"

// The libuv boundary. Every handle is allocated on its own and freed by its
// close callback, because libuv may still touch it after uv_close returns;
// Impl can therefore die before the loop has finished closing. A handle's
// data points at the Impl that owns it, and libuv calls nothing but the
// close callback once uv_close is called, so no callback sees a dead Impl.
// The callbacks are noexcept: nothing may unwind through libuv's C frames,
// and a throwing onChange ends the program at once rather than corrupting
// the loop.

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
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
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

template <typename Handle>
void closeAndFree(Handle* handle) {
  uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* closed) {
    delete reinterpret_cast<Handle*>(closed);
  });
}

}  // namespace

struct FileWatch::Impl {
  Impl(uv_loop_t* eventLoop, fs::path path, Callback callback,
       std::chrono::milliseconds settleTime)
      : loop_(eventLoop),
        file_(fs::absolute(std::move(path))),
        onChange_(std::move(callback)),
        settleMs_(static_cast<std::uint64_t>(settleTime.count())),
        timer_(new uv_timer_t) {
    uv_timer_init(loop_, timer_);
    timer_->data = this;
  }

  ~Impl() {
    for (uv_fs_event_t* watch : watches_) closeAndFree(watch);
    closeAndFree(timer_);
  }

  void start() {
    base_ = readFile(file_);
    const int status = rewatch();
    struct stat own {};
    const fs::path ownFolder = file_.parent_path();
    const bool watchingOwn =
        ::stat(ownFolder.c_str(), &own) == 0 &&
        std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
          return f.device == own.st_dev && f.inode == own.st_ino;
        });
    if (!watchingOwn) {
      throw std::runtime_error("Cannot watch " + pathText(ownFolder) + ": " +
                               uv_strerror(status < 0 ? status : UV_ENOENT));
    }
  }

  // Watches the folders the file is reached through now; returns the first
  // libuv error, or 0.
  int rewatch() {
    const std::vector<Folder> wanted = foldersOf(file_);
    if (wanted == folders_ && !watches_.empty()) return 0;
    for (uv_fs_event_t* watch : watches_) closeAndFree(watch);
    watches_.clear();
    folders_.clear();
    int firstError = 0;
    for (const Folder& folder : wanted) {
      auto* watch = new uv_fs_event_t;
      uv_fs_event_init(loop_, watch);
      watch->data = this;
      const int status =
          uv_fs_event_start(watch, &Impl::onEvent, folder.path.c_str(), 0);
      if (status < 0) {
        if (firstError == 0) firstError = status;
        closeAndFree(watch);
        continue;
      }
      watches_.push_back(watch);
      folders_.push_back(folder);
    }
    return firstError;
  }

  // Any event in a watched folder (re)starts the settle time, up to a limit
  // counted from the first event of the burst.
  static void onEvent(uv_fs_event_t* handle, const char* /*name*/,
                      int /*events*/, int /*status*/) noexcept {
    Impl& self = *static_cast<Impl*>(handle->data);
    const std::uint64_t now = uv_now(self.loop_);
    if (!self.pending_) {
      self.pending_ = true;
      self.burstStart_ = now;
    }
    const std::uint64_t latest =
        self.burstStart_ + self.settleMs_ * kMaxDelaySettles;
    const std::uint64_t due = std::min(now + self.settleMs_, latest);
    uv_timer_start(self.timer_, &Impl::onSettled, due > now ? due - now : 0, 0);
  }

  static void onSettled(uv_timer_t* handle) noexcept {
    Impl& self = *static_cast<Impl*>(handle->data);
    self.pending_ = false;
    // A swapped link leads to other folders from now on.
    self.rewatch();
    if (self.changed()) self.onChange_();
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

  uv_loop_t* loop_;
  fs::path file_;
  Callback onChange_;
  std::uint64_t settleMs_;
  uv_timer_t* timer_;
  std::vector<uv_fs_event_t*> watches_;
  std::vector<Folder> folders_;  // what `watches_` watch, in the same order
  std::optional<Snapshot> base_;
  bool pending_ = false;
  std::uint64_t burstStart_ = 0;
};

FileWatch::FileWatch(uv_loop_t* loop, fs::path file, Callback onChange,
                     std::chrono::milliseconds settle)
    : impl_(std::make_unique<Impl>(loop, std::move(file), std::move(onChange),
                                   settle)) {}

FileWatch::~FileWatch() = default;

void FileWatch::start() { impl_->start(); }
