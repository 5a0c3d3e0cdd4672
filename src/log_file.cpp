// The log file sink: appending, rotation and recovery.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "file_trust.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// O_NONBLOCK: a FIFO without a reader fails the open at once instead of
// stalling start-up, and a full one fails a write instead of holding up the
// jobs; regular files ignore it. O_CLOEXEC: commands that scripts start
// inherit no descriptor of ours.
constexpr int kOpenFlags =
    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// 0644 at most, whatever the umask: a log others could write would let
// them forge its lines.
int openFile(const fs::path& path, bool truncate) {
  int fd = ::open(path.c_str(), kOpenFlags | (truncate ? O_TRUNC : 0), 0644);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    // Started with a standard descriptor closed: the log must not take its
    // number, or console lines would be written into it.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = moved;
  }
  return fd;
}

// Creates the missing folders of `directory`, each 0755 whatever the umask:
// a log folder that others may write lets them put a link in place of the
// log file. Folders that exist are left as they are.
std::error_code createDirectories(const fs::path& directory) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
    if (fs::exists(at, error)) {
      if (!fs::is_directory(at, error)) {
        return std::make_error_code(std::errc::not_a_directory);
      }
      break;
    }
    if (error) return error;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      return {errno, std::generic_category()};
    }
    if (::chmod(it->c_str(), 0755) != 0) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

// The file a chain of symbolic links ends at: rotation renames that file,
// so that the link at the log path stays a link.
fs::path resolveLinks(fs::path path) {
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code error;
    if (!fs::is_symlink(path, error)) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// True when `deadline` has come; a clock that went back before `last` counts
// as come, so that a step of the clock cannot postpone it.
bool due(timeutil::TimePoint deadline, timeutil::TimePoint last,
         timeutil::TimePoint now) {
  return now >= deadline || now < last;
}

}  // namespace

LogFile::LogFile(Warn warn, Note note)
    : warn_(std::move(warn)), note_(std::move(note)) {}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  enabled_ = false;
  torn_ = false;
  failing_ = false;
  backlog_.clear();
  backlogBytes_ = 0;
  lost_ = 0;
}

bool LogFile::open(const fs::path& path, std::uint64_t maxFileSize,
                   std::uint64_t maxBackups) {
  close();
  path_ = path;
  maxFileSize_ = maxFileSize;
  maxBackups_ = maxBackups;
  lastAttempt_ = lastPathCheck_ = nextAttempt_ = {};

  const fs::path directory = path_.parent_path();
  if (!directory.empty()) {
    if (const std::error_code error = createDirectories(directory)) {
      warn_("Warning: cannot create log directory " + pathText(directory) +
            ": " + error.message() + "; file logging disabled");
      return false;
    }
  }
  if (const std::optional<std::string> why = refusal()) {
    refuse(*why);
    return false;
  }
  fd_ = openFile(path_, false);
  if (fd_ < 0) {
    warn_("Warning: cannot open log file " + pathText(path_) + ": " +
          std::generic_category().message(errno) + "; file logging disabled");
    return false;
  }
  identify();
  enabled_ = true;
  return true;
}

void LogFile::identify() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  // Only a regular file is rotated: renaming a device such as /dev/null,
  // or a FIFO, away and creating a plain file in its place would damage it.
  const bool regular = S_ISREG(info.st_mode);
  rotates_ = regular && maxFileSize_ != 0;
  size_ = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
}

void LogFile::write(std::string_view line, timeutil::TimePoint time) {
  const std::size_t end = line.size();
  writeRecords(line, {&end, 1}, time);
}

void LogFile::writeRecords(std::string_view text,
                           std::span<const std::size_t> ends,
                           timeutil::TimePoint time) {
  if (!enabled_ || ends.empty()) return;
  if (failing_) {
    if (due(nextAttempt_, lastAttempt_, time)) retry(time);
    if (failing_) {
      keep(text, ends);
      return;
    }
  }
  Failure failure;
  if (due(lastPathCheck_ + kPathCheckInterval, lastPathCheck_, time)) {
    lastPathCheck_ = time;
    failure = followPath();
  }
  std::size_t taken = 0;
  if (failure.step == nullptr) failure = writeWhole(text, ends, taken);
  if (failure.step == nullptr) return;
  fail(failure, time);
  if (!enabled_) return;  // the path was refused
  const std::size_t from = taken == 0 ? 0 : ends[taken - 1];
  std::vector<std::size_t> rest(ends.begin() + static_cast<long>(taken),
                                ends.end());
  for (std::size_t& end : rest) end -= from;
  keep(text.substr(from), rest);
}

std::optional<timeutil::TimePoint> LogFile::retryTime() const {
  if (!failing_) return std::nullopt;
  return nextAttempt_;
}

void LogFile::service(timeutil::TimePoint now) {
  if (failing_ && due(nextAttempt_, lastAttempt_, now)) retry(now);
}

void LogFile::flush(timeutil::TimePoint now) {
  if (failing_) retry(now);
}

void LogFile::keep(std::string_view text, std::span<const std::size_t> ends) {
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::string_view record = text.substr(begin, end - begin);
    begin = end;
    if (backlogBytes_ + record.size() > kBacklogBytes) {
      ++lost_;
      continue;
    }
    backlog_.emplace_back(record);
    backlogBytes_ += record.size();
  }
}

void LogFile::retry(timeutil::TimePoint now) {
  lastAttempt_ = now;
  nextAttempt_ = now + kRetryInterval;
  // A full disk is often freed by deleting the log file; writing on to the
  // deleted file would keep its space taken.
  if (followPath().step != nullptr) return;
  if (!backlog_.empty()) {
    std::string text;
    text.reserve(backlogBytes_);
    std::vector<std::size_t> ends;
    ends.reserve(backlog_.size());
    for (const std::string& record : backlog_) {
      text.append(record);
      ends.push_back(text.size());
    }
    std::size_t taken = 0;
    const Failure failure = writeWhole(text, ends, taken);
    for (std::size_t i = 0; i < taken; ++i) {
      backlogBytes_ -= backlog_.front().size();
      backlog_.pop_front();
    }
    if (failure.step != nullptr) return;
  }
  failing_ = false;
  std::string resumed = "Log file " + pathText(path_) + " is written again";
  if (lost_ > 0) {
    const std::string count = std::to_string(lost_);
    resumed += "; " + count + " line(s) lost";
    writeLine(note_(count + " log line(s) lost while the log file could not "
                            "be written",
                    now));
    lost_ = 0;
  }
  warn_(resumed);
}

LogFile::Failure LogFile::followPath() {
  if (fd_ < 0) return reopen(false);
  struct stat atPath {};
  if (::stat(path_.c_str(), &atPath) == 0 && atPath.st_dev == device_ &&
      atPath.st_ino == inode_) {
    // Still ours; someone may have truncated it (copytruncate) or added to
    // it, so the size is read again.
    struct stat open {};
    if (::fstat(fd_, &open) == 0 && S_ISREG(open.st_mode)) {
      size_ = static_cast<std::uint64_t>(open.st_size);
    }
    return {};
  }
  // Moved, deleted or replaced: the path is what the operator reads.
  return reopen(false);
}

std::optional<std::string> LogFile::refusal() const {
  const fs::path directory =
      path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  struct stat info {};
  // The folder that holds the name. One with the sticky bit (/tmp) lets
  // nobody else rename or remove our file, and the kernel does not follow
  // another user's link in it; the check of the link below covers it too.
  const auto trustedSticky = [&] {
    return (info.st_mode & S_ISVTX) != 0 &&
           (info.st_uid == ::geteuid() || info.st_uid == 0);
  };
  if (::stat(directory.c_str(), &info) == 0 && !trustedSticky()) {
    if (std::optional<std::string> problem =
            filetrust::problem(info, "Log folder", pathText(directory))) {
      return problem;
    }
  }
  if (::lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
      info.st_uid != ::geteuid() && info.st_uid != 0) {
    return "Log file is a link owned by another user: " + pathText(path_);
  }
  return std::nullopt;
}

void LogFile::refuse(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  enabled_ = false;
  failing_ = false;
  backlog_.clear();
  backlogBytes_ = 0;
  warn_("Warning: " + why + "; file logging disabled");
}

void LogFile::reopenNow(timeutil::TimePoint now) {
  if (!enabled_) return;
  lastPathCheck_ = now;
  const Failure failure = reopen(false);
  if (!enabled_) return;  // refused
  if (failure.step != nullptr) {
    fail(failure, now);
  } else if (failing_) {
    retry(now);
  }
}

LogFile::Failure LogFile::reopen(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  torn_ = false;  // whatever the old file ends in, the next one is new
  std::error_code missing;
  if (path_.has_parent_path() && !fs::exists(path_.parent_path(), missing) &&
      !missing) {
    // The directory went too.
    createDirectories(path_.parent_path());
  }
  if (const std::optional<std::string> why = refusal()) {
    refuse(*why);
    return {"reopen", EPERM};
  }
  fd_ = openFile(path_, truncate);
  if (fd_ < 0) return {"reopen", errno};
  identify();
  return {};
}

LogFile::Failure LogFile::writeLine(std::string_view line) {
  const std::size_t end = line.size();
  std::size_t taken = 0;
  return writeWhole(line, {&end, 1}, taken);
}

LogFile::Failure LogFile::writeWhole(std::string_view text,
                                     std::span<const std::size_t> ends,
                                     std::size_t& taken) {
  taken = 0;
  while (taken < ends.size()) {
    if (fd_ < 0) {
      const Failure failure = reopen(false);
      if (failure.step != nullptr) return failure;
    }
    const std::size_t begin = taken == 0 ? 0 : ends[taken - 1];
    if (rotates_ && size_ + (ends[taken] - begin) > maxFileSize_) {
      const Failure failure = rotate();
      if (failure.step != nullptr) return failure;
    }
    // The first record goes in whatever its size (a rotation made room
    // for it); those after it while the file stays within the limit.
    std::size_t last = taken + 1;
    while (last < ends.size() &&
           (!rotates_ || size_ + (ends[last] - begin) <= maxFileSize_)) {
      ++last;
    }
    std::vector<std::size_t> chunkEnds;
    chunkEnds.reserve(last - taken);
    for (std::size_t i = taken; i < last; ++i) {
      chunkEnds.push_back(ends[i] - begin);
    }
    std::size_t done = 0;
    const Failure failure =
        writeChunk(text.substr(begin, ends[last - 1] - begin), chunkEnds, done);
    taken += done;
    if (failure.step != nullptr) return failure;
  }
  return {};
}

LogFile::Failure LogFile::writeChunk(std::string_view text,
                                     std::span<const std::size_t> ends,
                                     std::size_t& taken) {
  taken = 0;
  std::string joined;
  std::string_view data = text;
  std::size_t prefix = 0;
  if (torn_) {
    // The file ends inside a line that could not be taken back: finish it.
    joined.reserve(text.size() + 1);
    joined.append("\n").append(text);
    data = joined;
    prefix = 1;
  }
  std::size_t written = 0;
  int error = 0;
  while (written < data.size()) {
    const ssize_t count =
        ::write(fd_, data.data() + written, data.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      error = count < 0 ? errno : EIO;
      break;
    }
  }
  if (error == 0) {
    size_ += written;
    torn_ = false;
    taken = ends.size();
    return {};
  }
  // The records that went in whole stay; the part of the next one that
  // went in is taken back, so that the file ends on a whole line. Where
  // that fails (a FIFO), the next write finishes the line.
  while (taken < ends.size() && prefix + ends[taken] <= written) ++taken;
  const std::size_t whole = taken == 0 ? 0 : prefix + ends[taken - 1];
  const std::size_t part = written - whole;
  if (part > 0) {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    const auto partBytes = static_cast<off_t>(part);
    if (end < partBytes || ::ftruncate(fd_, end - partBytes) != 0) {
      size_ += written;
      torn_ = true;
      return {"write", error};
    }
  }
  size_ += whole;
  if (whole > 0) torn_ = false;
  return {"write", error};
}

void LogFile::fail(Failure failure, timeutil::TimePoint now) {
  if (!enabled_) return;  // refused, and said so
  lastAttempt_ = now;
  nextAttempt_ = now + kRetryInterval;
  if (failing_) return;
  failing_ = true;
  warn_(std::string("Warning: cannot ") + failure.step + " log file " +
        pathText(path_) + ": " +
        std::generic_category().message(failure.error) + "; retrying");
}

fs::path LogFile::rotatedPath(const fs::path& live,
                              std::uint64_t generation) const {
  if (generation == 0) return live;
  fs::path path = live;
  path += ".";
  path += std::to_string(generation);
  return path;
}

LogFile::Failure LogFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  const fs::path live = resolveLinks(path_);
  // Failures below leave a generation where it is; rotation carries on.
  std::error_code ignored;
  if (maxBackups_ >= 1) {
    fs::remove(rotatedPath(live, maxBackups_), ignored);
    for (std::uint64_t i = maxBackups_; i > 0; --i) {
      const fs::path older = rotatedPath(live, i - 1);
      if (fs::exists(older, ignored)) {
        fs::rename(older, rotatedPath(live, i), ignored);
      }
    }
  } else {
    fs::remove(live, ignored);
  }
  // Through the link, if the path is one: it keeps pointing at the new
  // live file.
  return reopen(true);
}
