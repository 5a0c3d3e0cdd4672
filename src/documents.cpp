// The JSON documents for programs: one vocabulary for jobs, runs, hosts and
// the ledger.
#include "documents.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "run_events.h"
#include "text.h"
#include "time_util.h"

namespace documents {
namespace {

// Presence alone decides: an optional that holds 0, false or an empty string keeps that value,
// whereas textOrNull turns an empty string into null.
template <typename T>
Json orNull(const std::optional<T>& value) {
  // Both arms are spelled as Json because the conditional operator needs one common type.
  return value ? Json(*value) : Json(nullptr);
}

Json textOrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

// Whole seconds stay integers, as the jobs file has them.
Json seconds(double value) {
  const double whole = std::trunc(value);
  // The bound keeps the cast below defined: infinity equals its own truncation but fails the size
  // test, and NaN fails the equality. So 90.0 becomes 90, while 1.5 stays a double.
  if (whole == value && std::fabs(whole) < 0x1p53) {
    return static_cast<std::int64_t>(whole);
  }
  return value;
}

// A null pointer gives null, but an environment that is set and has no variables gives an empty
// object, so a reader can tell the two apart.
Json environmentJson(const CommandEnvironment* env) {
  if (env == nullptr) return nullptr;
  Json variables = Json::object();
  for (const auto& [name, value] : *env) variables[name] = value;
  return variables;
}

// Pairs jobs and runs by index. lastRuns may be shorter than jobs, even empty; the jobs past its
// end get a null "lastRun".
Json jobsArray(const std::vector<Job>& jobs,
               const std::vector<std::optional<RunRecord>>& lastRuns) {
  // Starting from an explicit array makes an empty job list print as [] and not as null, which a
  // default Json would be.
  Json array = Json::array();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const RunRecord* last =
        i < lastRuns.size() && lastRuns[i] ? &*lastRuns[i] : nullptr;
    array.push_back(jobJson(jobs[i], last));
  }
  return array;
}

}  // namespace

Json jobJson(const Job& job, const RunRecord* lastRun) {
  // A nextRun of 0 means no run is due, and a disabled job shows null even if nextRun still holds
  // a time.
  const bool scheduled = job.enabled && job.nextRun > 0;
  // "catchUp" takes one of three shapes: false when off, true when on without a deadline, and the
  // number of seconds when on with one. A deadline on a job with catchUp off is not shown.
  // cronText, timezone and onFailure are dereferenced unchecked, so they must be set even when
  // their text is empty.
  return {
      {"name", job.name},
      {"cron", *job.cronText},
      {"script", pathText(job.script)},
      {"enabled", job.enabled},
      {"timeout", job.timeout ? seconds(*job.timeout) : Json(nullptr)},
      {"timezone", textOrNull(*job.timezone)},
      {"catchUp", job.catchUp && job.catchUpDeadline
                      ? seconds(*job.catchUpDeadline)
                      : Json(job.catchUp)},
      {"retry", job.retry ? Json{{"count", job.retry->count},
                                 {"delay", seconds(job.retry->delaySeconds)},
                                 {"backoff", seconds(job.retry->backoff)}}
                          : Json(nullptr)},
      {"onFailure", textOrNull(*job.onFailure)},
      {"env", environmentJson(job.env.get())},
      {"cwd", job.cwd->empty() ? Json(nullptr) : Json(pathText(job.cwd))},
      {"nextRun",
       scheduled ? Json(timeutil::formatIso8601(job.nextRun)) : Json(nullptr)},
      {"lastRun", lastRun != nullptr ? runJson(*lastRun) : Json(nullptr)},
  };
}

Json runJson(const RunRecord& run) {
  // A skipped due time never started.
  const bool started = run.outcome != RunOutcome::Skipped;
  // Only "startMs" depends on the outcome; a skipped run still carries its due second, attempt,
  // host and pid as recorded.
  return {
      {"job", run.job},
      {"dueSecond", run.dueSecond},
      {"manual", run.manual},
      {"startMs", started ? Json(run.startMs) : Json(nullptr)},
      {"endMs", orNull(run.endMs)},
      {"durationSeconds", orNull(run.durationSeconds)},
      {"outcome", runOutcomeName(run.outcome)},
      {"attempt", run.attempt},
      {"host", run.host},
      {"pid", run.pid},
      {"error", textOrNull(run.error)},
  };
}

Json hostJson(const HostRecord& host) {
  return {
      {"host", host.host},
      {"pid", host.pid},
      {"startedMs", host.startedMs},
      {"lastSeenMs", host.lastSeenMs},
      {"running", host.running},
      {"version", textOrNull(host.version)},
      {"state", hostStateName(host.state)},
  };
}

// No ledger gives null, while a ledger that could not be read gives an object whose "error" is the
// reason.
Json ledgerJson(const std::optional<LedgerInfo>& ledger) {
  if (!ledger) return nullptr;
  return {
      {"target", ledger->target},
      {"shared", ledger->shared},
      {"error", orNull(ledger->error)},
  };
}

Json problemJson(const EntryProblem& problem) {
  return {
      {"entry", problem.entry},
      {"job", orNull(problem.job)},
      {"member", orNull(problem.member)},
      {"message", problem.message},
  };
}

Json listDocument(const std::vector<Job>& jobs,
                  const std::vector<std::optional<RunRecord>>& lastRuns,
                  const std::optional<LedgerInfo>& ledger) {
  return {
      {"version", kVersion},
      {"ledger", ledgerJson(ledger)},
      {"jobs", jobsArray(jobs, lastRuns)},
  };
}

Json validateDocument(const std::vector<Job>& jobs,
                      const std::vector<std::optional<RunRecord>>& lastRuns,
                      const std::optional<LedgerInfo>& ledger,
                      std::size_t invalidEntries,
                      const std::vector<EntryProblem>& problems) {
  Json problemArray = Json::array();
  for (const EntryProblem& problem : problems) {
    problemArray.push_back(problemJson(problem));
  }
  // "valid" follows the problem list, not the count: one problem makes it false even when
  // invalidEntries is 0.
  return {
      {"version", kVersion},
      {"valid", problems.empty()},
      {"invalidEntries", invalidEntries},
      {"problems", std::move(problemArray)},
      {"ledger", ledgerJson(ledger)},
      {"jobs", jobsArray(jobs, lastRuns)},
  };
}

// The runs keep the order they are passed in; nothing is sorted here, so the caller must supply
// them newest first.
Json historyDocument(const LedgerInfo& ledger,
                     const std::vector<RunRecord>& runs) {
  Json array = Json::array();
  for (const RunRecord& run : runs) array.push_back(runJson(run));
  return {
      {"version", kVersion},
      {"ledger", ledgerJson(ledger)},
      {"runs", std::move(array)},
  };
}

Json hostsDocument(const LedgerInfo& ledger,
                   const std::vector<HostRecord>& hosts) {
  Json array = Json::array();
  for (const HostRecord& host : hosts) array.push_back(hostJson(host));
  return {
      {"version", kVersion},
      {"ledger", ledgerJson(ledger)},
      {"hosts", std::move(array)},
  };
}

std::string text(const Json& document) {
  // The third argument leaves non-ASCII text as UTF-8 instead of escaping it. The replace handler
  // is needed because the default one throws on bytes that are not valid UTF-8.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

}  // namespace documents
