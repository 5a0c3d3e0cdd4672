// The advisory lock beside an SQLite ledger that makes one scheduler its
// only writer of runs: "<ledger>.lock", held with flock and holding the
// holder's pid for the message that refuses a second one.
#pragma once

#include <sys/types.h>

#include <string>

class LedgerLock {
 public:
  /// Takes the lock of the ledger at `ledgerPath`, creating its file.
  /// Throws std::runtime_error "Ledger PATH is in use by tickwork (pid N)"
  /// when another process holds it, or "Cannot lock ledger 'PATH': why".
  explicit LedgerLock(const std::string& ledgerPath);
  /// Lets the lock go; the file stays (removing it would race a newcomer
  /// that has just opened it).
  ~LedgerLock();
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;

  /// The lock file's path.
  const std::string& path() const { return path_; }
  /// Whether the file at path() is still the one held; false once it was
  /// deleted or replaced (its folder deleted, say).
  bool stillAtPath() const;
  /// Takes the lock again on a new file at path(), after stillAtPath() said
  /// false. Throws as the constructor does; the old lock is kept then.
  void renew();

 private:
  int fd_ = -1;
  std::string ledgerPath_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
