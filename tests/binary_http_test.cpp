// Scheduler mode with --http, as Prometheus, a load balancer, a browser and
// a hostile client meet it: a real scheduler process on a loopback port.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testutil::httpGet;
using testutil::HttpReply;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::pollUntil;
using testutil::Process;
using testutil::RunOptions;
using testutil::TempDir;

// The fixed start of the line the scheduler prints once it listens. ServedScheduler finds its port
// right after this text, so a change to that message must be made here too.
constexpr const char* kServing = "Serving metrics and status on http://";

// A scheduler with --http on a free loopback port, its output in a file.
class ServedScheduler {
 public:
  // Port 0 in the address lets the system pick a free port, so the port has to be learned from the
  // scheduler's own output. The constructor waits up to 20 s for it. If the line does not come,
  // port_ stays 0, and the tests check for that before they send a request.
  ServedScheduler(const TempDir& dir, std::vector<std::string> args)
      : out_(dir.path() / "out.txt") {
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"TZ", "UTC"}};
    // O_TRUNC starts the file empty, so a serving line from an earlier scheduler in the same
    // directory cannot be taken for this one's.
    const int fd =
        ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.outputFd = fd;
    // The fixed options go in front, and a test's own arguments follow them.
    args.insert(args.begin(), {"--no-color", "--http", "127.0.0.1:0"});
    process_ = std::make_unique<Process>(args, options);
    ::close(fd);
    const std::regex served(std::string(kServing) + R"(127\.0\.0\.1:(\d+)/)");
    pollUntil(
        [&] {
          std::smatch match;
          // The text needs a name of its own, because the match keeps iterators into it and is
          // read after the search.
          const std::string text = output();
          if (!std::regex_search(text, match, served)) return false;
          port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
          return true;
        },
        20s);
  }

  // An ASSERT that fails returns from the test early, and the scheduler must not outlive it.
  ~ServedScheduler() { stop(); }

  std::uint16_t port() const { return port_; }
  // Can be called at any time, also after stop(); a file that does not exist reads as empty text.
  std::string output() const {
    return fs::exists(out_) ? testutil::readFile(out_) : "";
  }
  // Asks for an orderly end with SIGTERM and returns the exit status. The first call keeps the
  // result, so the destructor may call this again after a test did, without signalling a process
  // that has already been waited for.
  int stop() {
    if (stopped_) return status_;
    stopped_ = true;
    process_->sendSignal(SIGTERM);
    status_ = process_->wait(20s);
    return status_;
  }

  std::optional<HttpReply> get(std::string_view path,
                               const std::vector<std::string>& headers = {}) {
    return httpGet(port_, path, headers);
  }

  // Anything but a 200 reply gives an empty object, so that callers that poll can simply try
  // again. They must allow for a missing "jobs" member.
  nlohmann::json jobs() {
    const std::optional<HttpReply> reply = get("/api/jobs");
    if (!reply || reply->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(reply->body);
  }

  /// The status of job `name` in /api/jobs, once `done` holds for it.
  bool waitForJob(const std::string& name,
                  const std::function<bool(const nlohmann::json&)>& done) {
    // Returns false if the job does not appear, or `done` does not hold for its status, within 20
    // s.
    return pollUntil(
        [&] {
          // value() returns a copy of the array, or the empty default, so the loop does not refer
          // into the temporary that jobs() returned.
          for (const nlohmann::json& job :
               jobs().value("jobs", nlohmann::json::array())) {
            if (job["name"] == name && done(job["status"])) return true;
          }
          return false;
        },
        20s, 50ms);
  }

 private:
  fs::path out_;
  std::unique_ptr<Process> process_;
  // 0 until the serving line has been found.
  std::uint16_t port_ = 0;
  bool stopped_ = false;
  int status_ = -1;
};

// True for a failed run as much as for a good one: it tells only that a run has ended. The status
// is const, so the member must be present even before the first run, with a value that is not a
// string.
bool hasOutcome(const nlohmann::json& status) {
  return status["lastOutcome"].is_string();
}

// The example jobs, their scripts, and one job that always fails.
void writeExampleJobs(const TempDir& dir, std::vector<std::string> extra = {}) {
  const fs::path source = testutil::sourceDir();
  // Only the parent is made here; the recursive copy creates the "scripts" directory itself.
  fs::create_directories(dir.path() / "examples");
  fs::copy(source / "examples" / "scripts", dir.path() / "examples" / "scripts",
           fs::copy_options::recursive);
  nlohmann::json jobs =
      nlohmann::json::parse(testutil::readFile(source / "jobs.example.json"));
  // Three pairs that each begin with a string make a JSON object, not an array of arrays.
  jobs["jobs"].push_back({{"name", "always-fails"},
                          {"cron", "* * * * * *"},
                          {"script", "fail.lua"}});
  // Each extra entry is the JSON text of one job and goes after always-fails. Without extras
  // always-fails is the last job, which the test of the JSON documents relies on.
  for (const std::string& entry : extra) {
    jobs["jobs"].push_back(nlohmann::json::parse(entry));
  }
  dir.writeFile("fail.lua", "error('disk full on /backup')\n");
  dir.writeFile("jobs.json", jobs.dump(2));
}

std::optional<std::string> findChromium() {
  // The variable wins over the search and is returned as it stands, with no check that it can be
  // executed.
  if (const char* set = std::getenv("TICKWORK_CHROMIUM")) return set;
  // The order of names counts for more than the order of directories: a "chromium" in the last
  // directory of PATH is chosen before a "google-chrome" in the first.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    // With "/usr/bin:/bin", 13 characters long, the elements are 0 to 8 and 9 to 13; start then
    // becomes 14 and the loop ends. The comparison is <= so that an empty last element is visited
    // too. An empty element gives the bare name, looked up in the current directory, as is usual
    // for PATH.
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t end = std::min(rest.find(':', start), rest.size());
      const fs::path candidate =
          fs::path(rest.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

// Headless Chromium's DOM of `url` once its scripts have run, with a fresh
// profile; the sandbox cannot start as root, so only root goes without it.
std::string renderedPage(const std::string& chromium, const std::string& url,
                         const TempDir& dir) {
  std::vector<std::string> args = {
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update",
      "--disable-sync",
      // A container's small /dev/shm would crash the renderer.
      "--disable-dev-shm-usage",
      "--user-data-dir=" + (dir.path() / "chromium-profile").string(),
      // Virtual time runs the page's fetches and then stops the clock, so
      // the dump waits for the data, not for the wall clock.
      "--virtual-time-budget=4000", "--dump-dom", url};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  RunOptions options;
  options.timeout = 60s;
  const testutil::RunResult result =
      testutil::runProgram(chromium, args, options);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// The <tr> of job `name` (escaped as the DOM serialises attributes).
std::string rowOf(const std::string& dom, const std::string& escapedName) {
  // The whole start tag is matched, so a further attribute on the page's rows would make every
  // lookup here come back empty.
  const std::string start = "<tr data-job=\"" + escapedName + "\">";
  const std::size_t at = dom.find(start);
  if (at == std::string::npos) return "";
  // The row's text without its closing tag. If that tag is missing, substr clamps the length and
  // the rest of the document is returned.
  return dom.substr(at, dom.find("</tr>", at) - at);
}

TEST(HttpEndpoint, ScrapeOfExampleJobsAndAFailingJobPassesPromtool) {
  TempDir dir;
  // Each run of this job fails at once and is tried again twice, 0.05 s apart, so one due time is
  // enough for the two retries awaited below.
  writeExampleJobs(dir, {R"({"name": "flaky", "cron": "* * * * * *",
                            "script": "fail.lua",
                            "retry": {"count": 2, "delay": 0.05}})"});
  ServedScheduler scheduler(dir, {});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();
  // The scrape must come after these waits, since the series checked below have their values only
  // once the jobs have run.
  ASSERT_TRUE(scheduler.waitForJob("always-fails", hasOutcome));
  ASSERT_TRUE(scheduler.waitForJob("heartbeat", hasOutcome));
  ASSERT_TRUE(scheduler.waitForJob("flaky", [](const nlohmann::json& s) {
    return s["retries"].get<int>() >= 2;
  }));
  const std::optional<HttpReply> reply = scheduler.get("/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->headers,
              HasSubstr("Content-Type: text/plain; version=0.0.4"));
  const std::string& text = reply->body;
  // Where the value depends on timing, the text ends at the space before it. Where it is known,
  // the line end is included, so that " 0\n" matches exactly 0.
  for (const char* series :
       {"tickwork_job_runs_total{job=\"heartbeat\",outcome=\"ok\"} ",
        "tickwork_job_runs_total{job=\"always-fails\",outcome=\"ok\"} 0\n",
        "tickwork_job_last_success_timestamp_seconds{job=\"heartbeat\"} ",
        "tickwork_job_next_run_timestamp_seconds{job=\"minute-report\"} ",
        "tickwork_job_running{job=\"nightly-cleanup\"} 0\n",
        "tickwork_run_start_lateness_seconds_bucket{le=\"+Inf\"} ",
        "tickwork_reloads_total{result=\"failed\"} 0\n",
        "tickwork_ledger_pending_writes ", "tickwork_build_info{version=\"",
        "process_cpu_seconds_total ", "process_open_fds "}) {
    EXPECT_THAT(text, HasSubstr(series));
  }
  // A disabled job has no next run, and a job that never succeeded has no
  // success time: absent, not 0.
  EXPECT_THAT(
      text,
      Not(HasSubstr("next_run_timestamp_seconds{job=\"nightly-cleanup\"}")));
  EXPECT_THAT(
      text,
      Not(HasSubstr("last_success_timestamp_seconds{job=\"always-fails\"}")));
  // The job fails again every second, so the count is checked only for being above zero.
  const std::regex failed(
      R"(tickwork_job_runs_total\{job="always-fails",outcome="failed"\} [1-9])");
  EXPECT_TRUE(std::regex_search(text, failed));
  // Two retries a second: by the scrape the count may have reached 10.
  const std::regex retried(
      R"(tickwork_job_retries_total\{job="flaky"\} ([2-9]|[1-9][0-9]+)\n)");
  EXPECT_TRUE(std::regex_search(text, retried));

  // Debian's prometheus package; scripts/dev.sh setup installs it.
  RunOptions options;
  options.stdinText = text;
  const testutil::RunResult check =
      testutil::runProgram("promtool", {"check", "metrics"}, options);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Silence is required besides the exit status, so that any remark promtool makes about the
  // metrics fails the test.
  EXPECT_EQ(check.out + check.err, "");
}

TEST(HttpEndpoint, HealthReadinessAndTheJsonDocuments) {
  TempDir dir;
  writeExampleJobs(dir);
  ServedScheduler scheduler(dir, {});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();
  ASSERT_TRUE(scheduler.waitForJob("always-fails", hasOutcome));

  struct Case {
    const char* path;
    int status;
    const char* body;  // a part of it
  };
  const Case cases[] = {
      {"/health", 200, "ok\n"},
      {"/ready", 200, "ready\n"},
      {"/nothing-here", 404, "Not found"},
      {"/", 200, "<title>tickwork status</title>"},
      {"/api/hosts", 200, "\"hosts\":[]"},
  };
  // The bodies are compared as text, so "hosts":[] also requires JSON without spaces between its
  // tokens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<HttpReply> reply = scheduler.get(c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_THAT(reply->body, HasSubstr(c.body));
  }

  // The jobs in file order, each with the fields of --list --json.
  const nlohmann::json jobs = scheduler.jobs();
  std::vector<std::string> names;
  for (const nlohmann::json& job : jobs["jobs"]) {
    names.push_back(job["name"]);
    for (const char* member : {"cron", "script", "enabled", "timeout",
                               "timezone", "nextRun", "lastRun", "status"}) {
      EXPECT_TRUE(job.contains(member)) << job["name"] << " " << member;
    }
  }
  // ElementsAre checks the order as well: the four jobs of jobs.example.json, then the one
  // writeExampleJobs adds. A new example job has to be entered here.
  EXPECT_THAT(names, testing::ElementsAre("heartbeat", "minute-report",
                                          "nightly-cleanup", "notify-failure",
                                          "always-fails"));
  EXPECT_EQ(jobs["version"], 1);
  EXPECT_EQ(jobs["ledger"]["target"], "tickwork.db");
  const nlohmann::json& failing = jobs["jobs"].back();
  EXPECT_EQ(failing["lastRun"]["outcome"], "failed");
  EXPECT_THAT(failing["lastRun"]["error"].get<std::string>(),
              HasSubstr("disk full on /backup"));
  // At least 1 and not exactly 1, because more runs may have failed by the time of the request.
  EXPECT_GE(failing["status"]["failuresLastDay"].get<int>(), 1);

  // The ledger's history, as --history --json has it.
  ASSERT_TRUE(pollUntil(
      [&] {
        // Polled and not read once, so that a run may show up in the ledger later than in the
        // job's status.
        const std::optional<HttpReply> reply =
            scheduler.get("/api/history?job=always-fails&count=2");
        if (!reply || reply->status != 200) return false;
        const nlohmann::json history = nlohmann::json::parse(reply->body);
        // The order of the conditions matters: runs[0] may be read only once the array is known
        // not to be empty.
        return history["ledger"]["target"] == "tickwork.db" &&
               !history["runs"].empty() &&
               history["runs"][0]["job"] == "always-fails";
      },
      20s));
  // A count that is not a number must be refused, not replaced by a default.
  const std::optional<HttpReply> bad = scheduler.get("/api/history?count=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Called here to check the exit status; the destructor's call then does nothing.
  EXPECT_EQ(scheduler.stop(), 0);
}

TEST(HttpEndpoint, HealthTellsOfAStalledLoopWhileScrapesGoOn) {
  TempDir dir;
  // Its first run keeps the loop's thread busy: nothing else runs on it
  // meanwhile, which /health must say, and which a scrape must outlast.
  dir.writeFile("busy.lua",
                "if not io.open('stalled') then\n"
                "  io.open('stalled', 'w'):close()\n"
                "  local t = os.clock() while os.clock() - t < 8 do end\n"
                "end\n");
  // The script leaves the file "stalled" behind before it spins for 8 s of processor time. Later
  // runs find the file and return at once, which is what lets the loop recover.
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "busy"})}));
  ServedScheduler scheduler(dir, {"--no-ledger"});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();
  ASSERT_TRUE(scheduler.get("/metrics"));  // a snapshot to fall back on
  // No ledger: there is no history to read.
  const std::optional<HttpReply> history = scheduler.get("/api/history");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 404);

  // Declared outside the lambda so that the 503 reply is still there for the check of its body.
  std::optional<HttpReply> stalled;
  ASSERT_TRUE(pollUntil(
      [&] {
        stalled = scheduler.get("/health");
        return stalled && stalled->status == 503;
      },
      20s, 100ms));
  EXPECT_THAT(stalled->body,
              HasSubstr("unhealthy: the scheduler's loop has not turned for "));
  const std::optional<HttpReply> metrics = scheduler.get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("tickwork_job_running{job=\"busy\"}"));
  // Once the first run has ended the loop turns again, and /health must go back to 200 by itself.
  EXPECT_TRUE(pollUntil(
      [&] {
        const std::optional<HttpReply> health = scheduler.get("/health");
        return health && health->status == 200;
      },
      20s, 100ms));
  EXPECT_EQ(scheduler.stop(), 0);
}

TEST(HttpSecurity, ANonLoopbackAddressWithoutATokenIsRefused) {
  TempDir dir;
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "a"})}));
  RunOptions options;
  options.cwd = dir.path();
  const testutil::RunResult result =
      testutil::runTickwork({"--http", "0.0.0.0:9100"}, options);
  // A refused combination of options ends with status 2, while the token files refused further
  // down end with status 1.
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err,
              HasSubstr("error: --http on an address other than loopback "
                        "needs --http-token-file: 0.0.0.0:9100"));
}

TEST(HttpSecurity, EveryRequestNeedsTheToken) {
  TempDir dir;
  writeExampleJobs(dir);
  const std::string token = "s3cret-token-0123456789";
  // The line end in the file is not part of the token: the accepted header below carries the token
  // without it.
  const fs::path tokenFile = dir.writeFile("token", token + "\n");
  // Set before the scheduler starts, because it refuses a token file that other users can read or
  // write.
  fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
  ServedScheduler scheduler(dir, {"--http-token-file", "token"});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
  };
  // The prefix and the longer token would get through a comparison that looked only at the shorter
  // length of the two.
  const Case cases[] = {
      {"no header", {}, 401},
      {"wrong token", {"Authorization: Bearer wrong"}, 401},
      {"a prefix of it", {"Authorization: Bearer s3cret-token"}, 401},
      {"more than it", {"Authorization: Bearer " + token + "x"}, 401},
      {"another scheme", {"Authorization: Basic " + token}, 401},
      {"the token", {"Authorization: Bearer " + token}, 200},
      {"scheme in lower case", {"Authorization: bearer " + token}, 200},
  };
  // /health is on the list on purpose: a health check needs the token as well.
  for (const char* path : {"/metrics", "/", "/health", "/api/jobs"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      const std::optional<HttpReply> reply = scheduler.get(path, c.headers);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 401) {
        EXPECT_THAT(reply->headers, HasSubstr("WWW-Authenticate: Bearer"));
        // A refused request must not reveal any metric in its body.
        EXPECT_THAT(reply->body, Not(HasSubstr("tickwork_")));
      }
    }
  }
  // Stopped before the console and the log are read, so that what is written during shutdown is
  // searched too.
  EXPECT_EQ(scheduler.stop(), 0);
  // Neither the console nor the log file ever shows it.
  EXPECT_THAT(scheduler.output(), Not(HasSubstr(token)));
  EXPECT_THAT(dir.readFile("logs/tickwork.log"), Not(HasSubstr(token)));
}

TEST(HttpSecurity, ATokenFileOthersCouldReadOrChangeIsRefused) {
  struct Case {
    const char* what;
    fs::perms perms;
    const char* content;
    const char* message;
  };
  // 0622 lets others write but not read, and 0644 lets them read but not write, so each mode can
  // bring up only its own message. The "empty" file holds a lone line end, of which nothing is
  // left as a token.
  const Case cases[] = {
      {"writable by others", fs::perms(0622), "t\n",
       "Token file is writable by other users: token"},
      {"readable by others", fs::perms(0644), "t\n",
       "Token file is readable by other users: token"},
      {"empty", fs::perms(0600), "\n", "Token file is empty: token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "a"})}));
    const fs::path token = dir.writeFile("token", c.content);
    // Set explicitly, because the mode a new file gets depends on the umask.
    fs::permissions(token, c.perms);
    RunOptions options;
    options.cwd = dir.path();
    const testutil::RunResult result = testutil::runTickwork(
        {"--no-color", "--http", "127.0.0.1:0", "--http-token-file", "token"},
        options);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
}

// Holds `count` connections that never send a byte.
class IdleConnections {
 public:
  // A connection that fails is left out without a message, so the caller must compare size() with
  // the count it asked for.
  IdleConnections(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = testutil::connectLoopback(port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

TEST(HttpSecurity, IdleConnectionsAndASlowClientDelayNeitherRunsNorRequests) {
  // A thousand connections need more descriptors than the usual soft limit.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // This has to happen before the scheduler is started, because a child process inherits the
  // limit. Where the hard limit is below 4096 the soft limit is left as it was.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  TempDir dir;
  dir.writeFile("tick.lua", "");
  dir.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  ServedScheduler scheduler(dir, {"--no-ledger"});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();
  // With one run finished, the count taken below is above zero, which sets it apart from the -1 of
  // a failed request.
  ASSERT_TRUE(scheduler.waitForJob("tick", hasOutcome));

  const IdleConnections idle(scheduler.port(), 1000);
  ASSERT_EQ(idle.size(), 1000u);
  // One byte of a request at a time, never the whole of its headers.
  std::atomic<bool> done{false};
  std::thread slow([&] {
    const int fd = testutil::connectLoopback(scheduler.port());
    // These 39 bytes take 39 s at one byte a second, longer than the 20 s of polling below. After
    // them the loop goes on with 'a' inside the X-Pad value, so the empty line that ends the
    // headers is not sent.
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    for (std::size_t i = 0; !done.load(); ++i) {
      const char byte = i < request.size() ? request[i] : 'a';
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error, which ends
      // the loop; otherwise SIGPIPE would end the test program.
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(1s);  // the client's pace, not a wait
    }
    ::close(fd);
  });

  // Runs go on: the every-second job starts three more times, and every
  // request meanwhile is answered.
  const auto runsOf = [&] {
    // Index 0 is the only job in the file. Without a usable reply the result is -1, which cannot
    // reach before + 3, so the poll just goes on.
    const nlohmann::json jobs = scheduler.jobs();
    return jobs.contains("jobs")
               ? jobs["jobs"][0]["status"]["runs"]["ok"].get<int>()
               : -1;
  };
  const int before = runsOf();
  ASSERT_GT(before, 0);
  int answered = 0;
  EXPECT_TRUE(pollUntil(
      [&] {
        const std::optional<HttpReply> health = scheduler.get("/health");
        const std::optional<HttpReply> metrics = scheduler.get("/metrics");
        if (health && health->status == 200 && metrics &&
            metrics->status == 200) {
          // Counts only the rounds in which both requests got a 200.
          ++answered;
        }
        return runsOf() >= before + 3;
      },
      20s, 100ms));
  EXPECT_GT(answered, 0);
  // Must come before join(), or the thread would go on sending. It sees the flag after at most
  // about one second of sleep.
  done.store(true);
  slow.join();
  EXPECT_EQ(scheduler.stop(), 0);
}

TEST(StatusPage, HeadlessChromiumShowsEachJobWithItsLastOutcome) {
  // Debian's chromium; scripts/dev.sh setup installs it.
  const std::optional<std::string> chromium = findChromium();
  ASSERT_TRUE(chromium) << "no chromium on PATH; TICKWORK_CHROMIUM names one";
  TempDir dir;
  // One name would run as a script element, the other through an event handler that changes the
  // title. The raw strings keep the backslashes, so it is the JSON parser that turns \" into a
  // quote.
  writeExampleJobs(
      dir, {R"({"name": "<script>alert(1)</script>", "cron": "* * * * * *",
           "script": "fail.lua"})",
            R"({"name": "<img src=x onerror=\"document.title='pwned'\">",
           "cron": "* * * * * *", "script": "examples/scripts/heartbeat.lua"})"});
  ServedScheduler scheduler(dir, {});
  ASSERT_NE(scheduler.port(), 0) << scheduler.output();
  for (const char* name :
       {"heartbeat", "always-fails", "<script>alert(1)</script>"}) {
    ASSERT_TRUE(scheduler.waitForJob(name, hasOutcome)) << name;
  }

  const std::string dom = renderedPage(
      *chromium, "http://127.0.0.1:" + std::to_string(scheduler.port()) + "/",
      dir);
  // Asserted first, because the rows are there to be examined only once the page has loaded its
  // data.
  ASSERT_THAT(dom, HasSubstr("<body data-loaded=\"true\">"));
  struct Case {
    const char* escapedName;
    const char* outcome;
    const char* orOutcome;  // where the test may cross the job's due time
  };
  // minute-report may become due while the test runs, so it has two possible outcomes; the other
  // rows repeat theirs.
  const Case cases[] = {
      {"heartbeat", ">ok</span>", ">ok</span>"},
      {"minute-report", ">never run<", ">ok</span>"},
      {"nightly-cleanup", ">disabled<", ">disabled<"},
      {"always-fails", ">failed</span>", ">failed</span>"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", ">failed</span>",
       ">failed</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escapedName);
    const std::string row = rowOf(dom, c.escapedName);
    ASSERT_FALSE(row.empty());
    EXPECT_THAT(row,
                testing::AnyOf(HasSubstr(c.outcome), HasSubstr(c.orOutcome)));
  }
  // The names are text: no element came of them, and no handler ran.
  EXPECT_THAT(dom, HasSubstr("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"));
  EXPECT_THAT(dom, Not(HasSubstr("<script>alert(1)</script>")));
  // Covers the whole document, so the status page itself cannot use an img element without a
  // change to this check.
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  EXPECT_THAT(dom, HasSubstr("<title>tickwork status</title>"));
  // The handler would set the title to "pwned", so this shows whether it ran even if the element
  // was removed afterwards.
  EXPECT_THAT(dom, Not(HasSubstr("pwned</title>")));
  // The latest runs come from the ledger.
  EXPECT_THAT(dom, HasSubstr("disk full on /backup"));
}

}  // namespace
