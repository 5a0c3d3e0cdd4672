/*
 * Answers the HTTP endpoint's requests: handle() picks a method by the path, and each method
 * returns a complete response. The metrics, readiness and job answers are made from a board
 * snapshot and may wait for the loop; the health answer reads only the heartbeat. History and
 * hosts come from the ledger, through a read-only reader that is opened at first use, shared by
 * both and dropped after an error. Nothing here locks that reader, so calls that use it must not
 * overlap.
 */
#include "status_http.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conninfo.h"
#include "documents.h"
#include "jobs.h"
#include "metrics.h"
#include "status_board.h"
#include "status_page.h"

namespace {

using Json = documents::Json;

// A scrape wants what the loop knows now, but never waits long for it: a
// stalled loop gets the last snapshot, and /health says why.
constexpr std::chrono::milliseconds kFreshFor{200};
constexpr std::chrono::milliseconds kWaitForLoop{1000};
constexpr std::size_t kDefaultHistory = 50;
constexpr std::size_t kMaxHistory = 1000;

HttpResponse text(unsigned status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body) + "\n", {}};
}

// Written compactly; bytes that are not valid UTF-8 become replacement characters, where the
// default handler would throw.
HttpResponse json(unsigned status, const Json& document) {
  // Texts from the jobs file are UTF-8; a path or an error need not be.
  return {status,
          "application/json",
          document.dump(-1, ' ', false, Json::error_handler_t::replace),
          {}};
}

HttpResponse jsonError(unsigned status, std::string_view message) {
  return json(status, Json{{"error", message}});
}

// Rounds instead of cutting off: 1.9996 s gives 2000, not 1999.
std::int64_t millis(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// A missing time becomes a JSON null, so the key stays in the document.
Json optionalMillis(const std::optional<double>& seconds) {
  return seconds ? Json(millis(*seconds)) : Json();
}

// The newest run the board knows of, as the ledger would show it.
std::optional<RunRecord> lastRun(const Job& job, const JobStatus& status,
                                 const LedgerOptions& self) {
  RunRecord run;
  run.job = job.name;
  run.host = self.hostName;
  run.pid = self.pid;
  // A run still on comes before the last one that ended, and gets no end, duration or error.
  if (status.runningSinceSeconds) {
    run.dueSecond = status.runningDue;
    run.startMs = millis(*status.runningSinceSeconds);
    run.outcome = RunOutcome::Running;
  } else if (status.lastOutcome) {
    run.dueSecond = status.lastDue;
    // With no run on, the latest start is taken as that of the run that ended last.
    run.startMs = millis(status.lastStartSeconds.value_or(0.0));
    if (status.lastEndSeconds) run.endMs = millis(*status.lastEndSeconds);
    run.durationSeconds = status.lastDurationSeconds;
    run.outcome = *status.lastOutcome;
    run.error = status.lastError;
  } else {
    // No run has started or ended in this process; skips alone do not make a record.
    return std::nullopt;
  }
  return run;
}

// What only the running process knows of a job, beside the ledger's words.
Json statusJson(const JobStatus& status) {
  Json runs = Json::object();
  for (std::size_t i = 0; i < kCountedOutcomes.size(); ++i) {
    // Outcomes with a count of zero are written too, so the object has the same keys for every
    // job.
    runs[std::string(runOutcomeName(kCountedOutcomes[i]))] = status.runs[i];
  }
  return {
      {"running", status.runningSinceSeconds.has_value()},
      {"runningSinceMs", optionalMillis(status.runningSinceSeconds)},
      {"lastOutcome",
       status.lastOutcome ? Json(runOutcomeName(*status.lastOutcome)) : Json()},
      {"lastDurationSeconds",
       status.lastDurationSeconds ? Json(*status.lastDurationSeconds) : Json()},
      {"lastSuccessMs", optionalMillis(status.lastSuccessSeconds)},
      {"failuresLastDay", status.failuresLastDay},
      {"runs", std::move(runs)},
      {"skipped", status.skipped},
      {"retries", status.retries},
  };
}

documents::LedgerInfo infoOf(Ledger& ledger) {
  documents::LedgerInfo info;
  info.target = ledger.displayName();
  info.shared = ledger.shared();
  return info;
}

}  // namespace

// self_ is filled even without a ledger, because lastRun() needs a host name and process id for
// the records it makes up.
StatusEndpoint::StatusEndpoint(StatusBoard& board,
                               std::optional<LedgerOptions> ledger,
                               std::string version)
    : board_(board),
      ledgerOptions_(std::move(ledger)),
      self_(withProcessIdentity({})),
      version_(std::move(version)) {}

StatusEndpoint::~StatusEndpoint() = default;

HttpResponse StatusEndpoint::handle(const HttpRequest& request) {
  const std::string_view path = request.path;
  // Paths are compared whole, so "/metrics/" with a trailing slash gets the 404 below.
  if (path == "/" || path == "/index.html") {
    return {
        200, "text/html; charset=utf-8", std::string(statuspage::html()), {}};
  }
  if (path == "/metrics") return metrics();
  if (path == "/health") return health();
  if (path == "/ready") return ready();
  if (path == "/api/jobs") return jobs();
  if (path == "/api/history") return history(request);
  if (path == "/api/hosts") return hosts();
  return text(404, "Not found");
}

HttpResponse StatusEndpoint::metrics() {
  const std::shared_ptr<const StatusSnapshot> snapshot =
      board_.snapshot(kFreshFor, kWaitForLoop);
  // Null only when the loop has not published anything by the end of the wait; later on, a stalled
  // loop still yields the last snapshot.
  if (!snapshot) return text(503, "The scheduler has not started yet");
  return {200,
          metrics::kContentType,
          metrics::render(*snapshot, metrics::readProcessStats(), version_),
          {}};
}

// Asks for no snapshot, so it answers at once even when the loop is stuck, which is the state it
// has to report.
HttpResponse StatusEndpoint::health() {
  const std::chrono::milliseconds since = board_.sinceLastTurn();
  if (since > kLoopStallLimit) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "unhealthy: the scheduler's loop has not turned for %.1f s",
                  static_cast<double>(since.count()) / 1000.0);
    return text(503, line);
  }
  return text(200, "ok");
}

HttpResponse StatusEndpoint::ready() {
  // Not a fresh one: readiness must not wait for a busy loop.
  const std::shared_ptr<const StatusSnapshot> snapshot =
      board_.snapshot(std::chrono::seconds(2), kWaitForLoop);
  if (!snapshot) return text(503, "not ready: the jobs are not loaded yet");
  const SchedulerStatus& scheduler = snapshot->scheduler;
  if (scheduler.stopping) return text(503, "not ready: stopping");
  // Also empty when there is no ledger, so running without one does not make the process unready.
  if (!scheduler.ledgerFailure.empty()) {
    return text(503, "not ready: the ledger cannot be reached: " +
                         scheduler.ledgerFailure);
  }
  return text(200, "ready");
}

HttpResponse StatusEndpoint::jobs() {
  const std::shared_ptr<const StatusSnapshot> snapshot =
      board_.snapshot(kFreshFor, kWaitForLoop);
  if (!snapshot) return jsonError(503, "The scheduler has not started yet");
  const std::vector<Job> current = snapshot->currentJobs();
  std::vector<std::optional<RunRecord>> lastRuns;
  lastRuns.reserve(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Jobs and status entries are matched by index, so current must keep the snapshot's order.
    lastRuns.push_back(lastRun(current[i], snapshot->status[i], self_));
  }
  std::optional<documents::LedgerInfo> ledger;
  if (ledgerOptions_) {
    // Described from the options and the snapshot, without reader(), so the job list is still
    // served when the ledger cannot be opened.
    documents::LedgerInfo& info = ledger.emplace();
    info.target = conninfo::describe(ledgerOptions_->target);
    info.shared = conninfo::isConnectionString(ledgerOptions_->target);
    if (!snapshot->scheduler.ledgerFailure.empty()) {
      info.error = snapshot->scheduler.ledgerFailure;
    }
  }
  // The --list --json document, and beside each job what this process
  // counted of its runs.
  Json document = documents::listDocument(current, lastRuns, ledger);
  // The loop below pairs by index too: the document must list the jobs one for one in the order of
  // current.
  Json& jobs = document["jobs"];
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]["status"] = statusJson(snapshot->status[i]);
  }
  document["madeAtMs"] = millis(snapshot->madeAtSeconds);
  return json(200, document);
}

// Callers must check ledgerOptions_ first, since it is dereferenced here. If opening throws,
// reader_ stays empty and the next call tries again.
Ledger& StatusEndpoint::reader() {
  if (!reader_) {
    reader_ = Ledger::open(*ledgerOptions_, Ledger::Access::ReadOnly);
  }
  return *reader_;
}

HttpResponse StatusEndpoint::history(const HttpRequest& request) {
  if (!ledgerOptions_) return jsonError(404, "No run ledger: --no-ledger");
  std::size_t count = kDefaultHistory;
  if (const std::optional<std::string_view> given = request.arg("count")) {
    // Copied because strtoull needs a terminating null, which a string_view does not promise.
    const std::string value(*given);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // "12x" fails because parsing stops at the x, and an empty value or 0 is refused as well.
    if (value.empty() || *end != '\0' || n == 0) {
      return jsonError(400, "Invalid count: " + value);
    }
    // 5000 becomes 1000. A number too large for the type comes back from strtoull as its maximum
    // and ends up at the same limit.
    count =
        static_cast<std::size_t>(std::min<unsigned long long>(n, kMaxHistory));
  }
  const std::string job(request.arg("job").value_or(""));
  try {
    // Inside the try because opening the ledger can throw as well as reading it, and both are
    // answered with a 503.
    Ledger& ledger = reader();
    return json(200, documents::historyDocument(infoOf(ledger),
                                                ledger.lastRuns(job, count)));
  } catch (const std::exception& e) {
    reader_.reset();  // opened again on the next request
    return jsonError(503, e.what());
  }
}

HttpResponse StatusEndpoint::hosts() {
  if (!ledgerOptions_) return jsonError(404, "No run ledger: --no-ledger");
  try {
    Ledger& ledger = reader();
    return json(200, documents::hostsDocument(infoOf(ledger), ledger.hosts()));
  } catch (const std::exception& e) {
    // As in history(): a reader that failed is not kept, so the next request to either page opens
    // a new one.
    reader_.reset();
    return jsonError(503, e.what());
  }
}
