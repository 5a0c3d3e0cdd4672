// Opening the run ledger: the back end a target names.
#include "ledger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "conninfo.h"
#include "held_ledger.h"
#include "libpq_loader.h"
#include "pg_ledger.h"
#include "sqlite_ledger.h"
#include "sqlite_loader.h"

// Compares `text` with what runOutcomeName gives for each listed outcome, so the spellings live in
// one place. The match is exact, case included; an outcome missing from this list would read back
// as nullopt.
std::optional<RunOutcome> outcomeFromText(std::string_view text) {
  for (const RunOutcome outcome :
       {RunOutcome::Ok, RunOutcome::Failed, RunOutcome::TimedOut,
        RunOutcome::CutShort, RunOutcome::Skipped, RunOutcome::Lost,
        RunOutcome::Running}) {
    if (runOutcomeName(outcome) == text) return outcome;
  }
  return std::nullopt;
}

std::string_view hostStateName(HostState state) {
  switch (state) {
    case HostState::Live:
      return "live";
    case HostState::Stopped:
      return "stopped";
    case HostState::Lost:
      return "lost";
    case HostState::Lapsed:
      break;
  }
  // Reached by Lapsed through its break, and by a value outside the enum, so each path returns a
  // name.
  return "lapsed";
}

HostState hostStateFromText(std::string_view text) {
  // Lapsed needs no place in the list: "lapsed" matches none of these and falls through to the
  // final return, as unknown text does.
  for (const HostState state :
       {HostState::Live, HostState::Stopped, HostState::Lost}) {
    if (hostStateName(state) == text) return state;
  }
  return HostState::Lapsed;
}

std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LedgerOptions withProcessIdentity(LedgerOptions options) {
  if (options.hostName.empty()) {
    // Zero-filled, and gethostname is given one byte less than the array holds, so a name cut
    // short at 255 bytes still ends in a null.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) == 0) {
      options.hostName = name.data();
    }
    // Covers both a failed gethostname and one that gave an empty name.
    if (options.hostName.empty()) options.hostName = "localhost";
  }
  if (options.pid == 0) options.pid = getpid();
  return options;
}

std::string firstLine(std::string_view text) {
  // Without a line break `end` is npos, and substr then takes the whole text. "disk full
  // \r\nretry" is cut at the \r, then loses its trailing space: "disk full". Text that starts with
  // a line break gives an empty string.
  const std::size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

Claim Ledger::claimRun(std::string_view job, std::int64_t dueSecond,
                       std::int64_t startMs) {
  std::vector<Claim> claims =
      claimRuns({DueRun{std::string(job), dueSecond, startMs}});
  // Relies on claimDue answering with one claim per entry: front() of an empty vector is
  // undefined.
  return std::move(claims.front());
}

std::vector<Claim> Ledger::claimRuns(const std::vector<DueRun>& due) {
  std::vector<Claim> claims = claimDue(due);
  // Set here from the status, over whatever the back end left in the ticket, because finishRuns
  // drops tickets that are not granted.
  for (Claim& claim : claims) claim.ticket.granted = claim.shouldRun();
  return claims;
}

std::vector<JobNote> Ledger::noteJobs(const std::vector<JobDefinition>& jobs,
                                      std::int64_t nowMs) {
  std::vector<JobNote> notes;
  notes.reserve(jobs.size());
  for (const JobDefinition& job : jobs) notes.push_back(noteJob(job, nowMs));
  return notes;
}

std::vector<std::optional<RunRecord>> Ledger::newestRuns(
    const std::vector<std::string_view>& jobs) {
  std::vector<std::optional<RunRecord>> newest;
  newest.reserve(jobs.size());
  for (const std::string_view job : jobs) {
    std::vector<RunRecord> runs = lastRuns(job, 1);
    // A job without runs still gets its entry, so that index i of the result belongs to jobs[i].
    newest.push_back(runs.empty() ? std::nullopt
                                  : std::optional(std::move(runs[0])));
  }
  return newest;
}

Claim Ledger::recordManualRun(std::string_view job, std::int64_t startMs) {
  Claim claim = startManual(job, startMs);
  claim.ticket.granted = claim.shouldRun();
  return claim;
}

Claim Ledger::recordAttempt(std::string_view job, std::int64_t dueSecond,
                            bool manual, std::uint32_t attempt,
                            std::int64_t startMs) {
  RunTicket ticket;
  ticket.job = std::string(job);
  ticket.dueSecond = dueSecond;
  ticket.startMs = startMs;
  ticket.manual = manual;
  ticket.attempt = attempt;
  // The ticket's `id` is still 0 here. A back end that keeps the default startAttempt returns
  // Unrecorded, which shouldRun() accepts, so the attempt is granted all the same.
  Claim claim = startAttempt(ticket);
  claim.ticket.granted = claim.shouldRun();
  return claim;
}

WriteResult Ledger::finishRun(const RunTicket& ticket, const RunEnd& end) {
  return finishRuns({FinishedRun{ticket, end}});
}

WriteResult Ledger::finishRuns(const std::vector<FinishedRun>& runs) {
  // The common case, and a copy of every run's strings saved.
  if (std::all_of(runs.begin(), runs.end(),
                  [](const FinishedRun& run) { return run.ticket.granted; })) {
    return writeFinishes(runs);
  }
  std::vector<FinishedRun> granted;
  granted.reserve(runs.size());
  for (const FinishedRun& run : runs) {
    // Of three runs whose second was refused, the first and third are written, in that order.
    if (run.ticket.granted) granted.push_back(run);
  }
  return writeFinishes(granted);
}

std::unique_ptr<Ledger> Ledger::open(const LedgerOptions& options,
                                     Access access) {
  LedgerOptions resolved = withProcessIdentity(options);
  const bool postgresql = conninfo::isConnectionString(resolved.target);
  // The client library is loaded before any back end opens, so that a failure to load it names the
  // target, with the connection string redacted. Errors from the open calls below pass through
  // unchanged.
  try {
    if (postgresql) {
      libpq::load();
    } else {
      sqlite::load();
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Cannot open ledger '" +
                             conninfo::redact(resolved.target) +
                             "': " + e.what());
  }
  if (postgresql) return pgledger::open(std::move(resolved), access);
  // A read-only open never takes the held ledger, even with `exclusive` set; it goes on to the
  // plain SQLite one.
  if (resolved.exclusive && access == Access::ReadWrite) {
    return heldledger::open(std::move(resolved));
  }
  // Beside a holder or on its own (--run): a process that comes and goes
  // leaves a small WAL for the next one rather than syncing it away.
  sqliteledger::OpenFlags flags;
  flags.checkpointAtClose = false;
  // Read before `resolved` is moved from in the call below.
  flags.upkeepByRuns = resolved.shortLived;
  return sqliteledger::open(std::move(resolved), access, flags);
}
