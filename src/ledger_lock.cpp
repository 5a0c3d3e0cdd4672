// The advisory lock beside an SQLite ledger.
#include "ledger_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

// flock, not fcntl's record locks: those belong to the process, so a second
// ledger opened in the same process would not see the first one's, and
// closing any descriptor of the file would drop them. The descriptor is
// close-on-exec: a command a script starts must not keep the lock after we
// are gone. The kernel lets the lock go when the process dies, however it
// dies, so a stale file never refuses a scheduler.

namespace {

// A newcomer may read the file between its holder's lock and its write of
// the pid: it reads again, this many times, a millisecond apart.
constexpr int kPidReadTries = 200;

long readPid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && *end == '\n' ? pid : 0;
}

}  // namespace

LedgerLock::LedgerLock(const std::string& ledgerPath)
    : ledgerPath_(ledgerPath), path_(ledgerPath + ".lock") {
  renew();
}

LedgerLock::~LedgerLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool LedgerLock::stillAtPath() const {
  struct stat atPath {};
  return ::stat(path_.c_str(), &atPath) == 0 && atPath.st_dev == device_ &&
         atPath.st_ino == inode_;
}

void LedgerLock::renew() {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Cannot lock ledger '" + ledgerPath_ +
                             "': " + std::strerror(error));
  };
  if (fd < 0) fail(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fail(errno);
    long pid = 0;
    for (int tries = 0; pid == 0 && tries < kPidReadTries; ++tries) {
      pid = readPid(fd);
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    throw std::runtime_error("Ledger " + ledgerPath_ +
                             " is in use by tickwork (pid " +
                             std::to_string(pid) + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  struct stat info {};
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) !=
          static_cast<ssize_t>(pid.size()) ||
      ::fstat(fd, &info) != 0) {
    fail(errno);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  device_ = info.st_dev;
  inode_ = info.st_ino;
}
