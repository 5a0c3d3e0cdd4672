// The log file sink: whole lines appended to the log file, rotated by
// size, and kept going through failed writes, a file moved or deleted from
// under it, and a symbolic link at its path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "time_util.h"

class LogFile {
 public:
  /// Receives the sink's own warnings, one line of plain text without its
  /// line feed, for standard error.
  using Warn = std::function<void(const std::string& text)>;
  /// Builds the record that tells a reader of the file how many lines a
  /// failure cost, at `time`, line feed included.
  using Note = std::function<std::string(std::string_view message,
                                         timeutil::TimePoint time)>;

  /// How long a failed file is left alone before the next attempt, and how
  /// often the path is checked for a file moved or deleted, in the time of
  /// the lines written.
  static constexpr std::chrono::seconds kRetryInterval{1};
  static constexpr std::chrono::seconds kPathCheckInterval{1};
  /// Lines kept for a file that cannot be written, to go in once it can.
  static constexpr std::size_t kBacklogBytes = std::size_t{1} << 20;

  LogFile(Warn warn, Note note);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Closes the current file and opens `path` for appending, creating its
  /// directory (mode 0755, whatever the umask); a failure is warned about
  /// and leaves the sink off for good. So does a path that others could
  /// turn into another file: its folder writable by other users or owned
  /// by one, or a symbolic link owned by another user (judged again at
  /// every reopen). A `maxFileSize` of 0 turns rotation off; only regular
  /// files rotate.
  bool open(const std::filesystem::path& path, std::uint64_t maxFileSize,
            std::uint64_t maxBackups);
  void close();
  /// The sink is on: its file is open, or it is waiting to write again.
  bool isOpen() const { return enabled_; }

  /// Appends `line` (one record, line feed included) whole, rotating first
  /// when it would pass the size limit. When the file cannot take it, it is
  /// kept and tried again from `time` + kRetryInterval on.
  void write(std::string_view line, timeutil::TimePoint time);
  /// As write() for the records in `text`, record `i` ending at `ends[i]`
  /// (continuation lines belong to their record): as few writes as the
  /// size limit allows, a rotation only between records.
  void writeRecords(std::string_view text, std::span<const std::size_t> ends,
                    timeutil::TimePoint time);

  /// Lines are waiting for the file; call service() at retryTime().
  bool needsService() const { return failing_; }
  std::optional<timeutil::TimePoint> retryTime() const;
  void service(timeutil::TimePoint now);
  /// Tries the lines waiting for the file now, due or not (at the end).
  void flush(timeutil::TimePoint now);
  /// Closes the file and opens the path again, now (the file was moved
  /// away, as logrotate does, and the sender wants the new one used).
  void reopenNow(timeutil::TimePoint now);

 private:
  // What a failed step reports: the verb of its warning and the errno.
  struct Failure {
    const char* step = nullptr;  // null: no failure
    int error = 0;
  };

  void keep(std::string_view text, std::span<const std::size_t> ends);
  void retry(timeutil::TimePoint now);
  Failure followPath();
  Failure reopen(bool truncate);
  // Why the path may not be used (with the warning given), or nothing.
  std::optional<std::string> refusal() const;
  void refuse(const std::string& why);
  void identify();
  Failure writeLine(std::string_view line);
  // Writes whole records, rotating between them; `taken` counts those that
  // went in, also on a failure.
  Failure writeWhole(std::string_view text, std::span<const std::size_t> ends,
                     std::size_t& taken);
  // One write of records that fit the size limit together.
  Failure writeChunk(std::string_view text, std::span<const std::size_t> ends,
                     std::size_t& taken);
  void fail(Failure failure, timeutil::TimePoint now);
  std::filesystem::path rotatedPath(const std::filesystem::path& live,
                                    std::uint64_t generation) const;
  Failure rotate();

  Warn warn_;
  Note note_;
  std::filesystem::path path_;
  std::uint64_t maxFileSize_ = 0;  // 0: no rotation
  std::uint64_t maxBackups_ = 0;
  bool rotates_ = false;  // a limit is set and the file is a regular one
  bool enabled_ = false;
  int fd_ = -1;
  dev_t device_ = 0;  // identity of the file open at fd_
  ino_t inode_ = 0;
  std::uint64_t size_ = 0;  // bytes in the live file, written by us or not
  bool torn_ = false;       // the file ends inside a line we could not undo
  bool failing_ = false;    // reported once, until the file takes lines
  std::deque<std::string> backlog_;
  std::size_t backlogBytes_ = 0;
  std::uint64_t lost_ = 0;  // lines that did not fit the backlog
  timeutil::TimePoint lastAttempt_{};
  timeutil::TimePoint nextAttempt_{};
  timeutil::TimePoint lastPathCheck_{};
};
