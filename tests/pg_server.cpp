#include "pg_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <libpq-fe.h>

namespace pgtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kServerUser = "postgres";

std::unique_ptr<PgServer> g_server;

// Stops the shared server once every test has run, whatever they did.
class StopServer : public testing::Environment {
 public:
  void TearDown() override { g_server.reset(); }
};
[[maybe_unused]] testing::Environment* const g_stopServer =
    testing::AddGlobalTestEnvironment(new StopServer);

}  // namespace

PgServer* PgServer::shared(std::string& why) {
  if (g_server) return g_server.get();
  if (!fs::exists(fs::path(kBinDir) / "initdb") ||
      !fs::exists(fs::path(kBinDir) / "pg_ctl")) {
    why = std::string("PostgreSQL server binaries not found in ") + kBinDir +
          " (install postgresql-15)";
    return nullptr;
  }
  std::unique_ptr<PgServer> server(new PgServer);
  if (!server->initialize(why)) {
    ADD_FAILURE() << why;
    why = "PostgreSQL did not start: " + why;
    return nullptr;
  }
  g_server = std::move(server);
  return g_server.get();
}

PgServer::~PgServer() {
  if (running_) stop();
}

testutil::RunResult PgServer::runAsServerUser(
    const std::string& binary, const std::vector<std::string>& args) {
  const std::string program = std::string(kBinDir) + "/" + binary;
  // initdb refuses to run as root: root hands the work to the server's own
  // user, as Debian's package made it.
  if (geteuid() != 0) return testutil::runProgram(program, args);
  std::vector<std::string> wrapped{"-u", kServerUser, "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return testutil::runProgram("/usr/sbin/runuser", wrapped);
}

bool PgServer::initialize(std::string& why) {
  dir_ = std::make_unique<testutil::TempDir>();
  socketDir_ = dir_->path().string();
  dataDir_ = (dir_->path() / "data").string();
  if (geteuid() == 0) {
    const passwd* user = getpwnam(kServerUser);
    if (user == nullptr ||
        chown(socketDir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      why = std::string("cannot hand the folder to user ") + kServerUser;
      return false;
    }
  }
  const testutil::RunResult init = runAsServerUser(
      "initdb", {"-D", dataDir_, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                 "--no-sync", "--no-instructions"});
  if (init.status != 0) {
    why = "initdb failed: " + init.err;
    return false;
  }
  start();
  if (!running_) {
    why = "pg_ctl start failed; see " + socketDir_ + "/server.log";
    return false;
  }
  startWatchdog();
  return true;
}

// A test process that crashes or is killed never reaches the teardown: a
// child waits for this process's end (its pipe closing) and then stops the
// server and removes its folder. After a clean teardown it finds nothing
// left to do.
void PgServer::startWatchdog() {
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string stop =
      std::string(geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : "") +
      kBinDir + "/pg_ctl -D \"$1\" -m immediate -w stop";
  const std::string script = "read _; " + stop + "; rm -rf \"$2\"";
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls until exec: this process may have threads.
    dup2(fds[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", dataDir_.c_str(),
          socketDir_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  // Kept open, and closed only by this process's end.
  if (child > 0) fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void PgServer::start() {
  // No TCP at all, and no durability: the tests' data dies with them.
  const testutil::RunResult started = runAsServerUser(
      "pg_ctl",
      {"-D", dataDir_, "-l", socketDir_ + "/server.log", "-w", "-t", "60", "-o",
       "-c listen_addresses='' -k " + socketDir_ +
           " -c fsync=off -c synchronous_commit=off -c full_page_writes=off",
       "start"});
  running_ = started.status == 0;
  EXPECT_TRUE(running_) << started.out << started.err;
}

void PgServer::stop() {
  const testutil::RunResult stopped = runAsServerUser(
      "pg_ctl", {"-D", dataDir_, "-m", "fast", "-w", "-t", "60", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  running_ = false;
}

std::string PgServer::createDatabase() {
  // Appended rather than "t" + ...: g++ 12 at -O3 warns falsely about that
  // form (-Wrestrict).
  std::string name = "t";
  name += std::to_string(getpid());
  name += '_';
  name += std::to_string(++databases_);
  query("postgres", "CREATE DATABASE " + name);
  return "host=" + socketDir_ + " user=postgres dbname=" + name;
}

std::string PgServer::query(const std::string& database,
                            const std::string& sql) {
  const std::string conninfo =
      "host=" + socketDir_ + " user=postgres dbname=" + database;
  PGconn* connection = PQconnectdb(conninfo.c_str());
  std::string value;
  if (PQstatus(connection) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
      value = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
  }
  PQfinish(connection);
  return value;
}

}  // namespace pgtest
