// A real PostgreSQL server for the tests: one per test process, started on
// first use in a temporary folder, listening only on a Unix socket there,
// and stopped when the tests end (failed ones included).
#pragma once

#include <memory>
#include <string>

#include "test_util.h"

namespace pgtest {

class PgServer {
 public:
  /// The shared server, started on first call; null when the server
  /// binaries are missing, with the reason in `why`. A server that is there
  /// but fails to start fails the calling test.
  static PgServer* shared(std::string& why);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  /// A new, empty database of its own, as a libpq key=value string.
  std::string createDatabase();
  /// The socket folder, for connection strings written by hand.
  const std::string& socketDir() const { return socketDir_; }

  /// pg_ctl stop and start: the socket goes away and comes back.
  void stop();
  void start();
  /// Runs `sql` as the superuser in `database`; returns the first value of
  /// the first row ("" when there is none). Fails the test on an error.
  std::string query(const std::string& database, const std::string& sql);

 private:
  PgServer() = default;
  bool initialize(std::string& why);
  void startWatchdog();
  testutil::RunResult runAsServerUser(const std::string& binary,
                                      const std::vector<std::string>& args);

  std::unique_ptr<testutil::TempDir> dir_;
  std::string socketDir_;
  std::string dataDir_;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace pgtest

/// Skips the test, with the reason, when there is no server to run.
#define PG_SERVER_OR_SKIP(server)                                     \
  std::string pgSkipReason_;                                          \
  pgtest::PgServer* server = pgtest::PgServer::shared(pgSkipReason_); \
  if (server == nullptr) GTEST_SKIP() << pgSkipReason_
