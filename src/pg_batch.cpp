// The PostgreSQL ledger's statements over many runs at once.
#include "pg_batch.h"

#include <functional>
#include <utility>

#include "run_events.h"

namespace pgledger {

// Turns lists of runs or jobs into parallel arrays bound to one statement, so that a batch costs
// one round trip however long it is. Claims and ends report back what was matched: claimBatch
// gives positions in `due`, finishBatch the ids it updated, and the ledger settles the entries
// left out. PruneCycle gathers job names as claims are counted, and the ledger hands them from
// take() to pruneBatch. PruneCycle has no lock of its own; the ledger calls it with its mutex
// held.
std::vector<BatchVerdict> claimBatch(Session& session,
                                     const std::vector<DueRun>& due,
                                     const BatchClaimer& claimer) {
  // The three arrays grow together: position n in each describes the same run, and the server's
  // idx refers to it.
  std::vector<std::string_view> jobs;
  std::vector<std::int64_t> dues;
  std::vector<std::int64_t> starts;
  for (const DueRun& run : due) {
    jobs.push_back(run.job);
    dues.push_back(run.dueSecond);
    starts.push_back(run.startMs);
  }
  Params params;
  params.addTexts(jobs)
      .addInts(dues)
      .addInts(starts)
      .add(claimer.instance)
      .add(claimer.host)
      .add(claimer.pid)
      .add(claimer.windowSeconds)
      .add(claimer.leaseCutMs)
      .addIds(claimer.open);
  if (claimer.freshSeconds) {
    params.add(*claimer.freshSeconds);
  } else {
    // $10 must be bound even without a value, as the statement names it.
    params.addNull();
  }
  const Result result = session.run(
      "tw_claim_batch",
      "SELECT idx, status, run_id FROM tickwork_claim_batch($1::text[], "
      "$2::bigint[], $3::bigint[], $4, $5, $6, $7, $8, $9::bigint[], $10)",
      params);
  std::vector<BatchVerdict> verdicts;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    // The function counts from 1.
    const std::int64_t index = intAt(result.get(), row, 0) - 1;
    // The caller indexes its own list with this number unchecked. With three entries, idx 3
    // becomes 2 and is kept; idx 0 or 4 is dropped.
    if (index < 0 || static_cast<std::size_t>(index) >= due.size()) continue;
    verdicts.push_back({static_cast<std::size_t>(index),
                        textAt(result.get(), row, 1),
                        optionalIntAt(result.get(), row, 2)});
  }
  return verdicts;
}

std::unordered_set<std::int64_t> finishBatch(
    Session& session, const std::vector<FinishedRun>& runs) {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> startsMs;
  std::vector<std::int64_t> ends;
  std::vector<std::string_view> outcomes;
  std::vector<std::optional<double>> durations;
  std::vector<std::string> errors;
  for (const FinishedRun& run : runs) {
    // Without a recorded row there is nothing to update; the id stays out of the result, and the
    // ledger inserts the whole row instead.
    if (run.ticket.id == 0) continue;
    ids.push_back(run.ticket.id);
    startsMs.push_back(run.ticket.startMs);
    ends.push_back(run.end.endMs);
    outcomes.push_back(runOutcomeName(run.end.outcome));
    durations.emplace_back(run.end.durationSeconds);
    errors.push_back(firstLine(run.end.error));
  }
  std::unordered_set<std::int64_t> written;
  if (ids.empty()) return written;
  // Views are taken only once `errors` is complete, since growing it could move the strings they
  // point to.
  const std::vector<std::string_view> errorViews(errors.begin(), errors.end());
  // The ids once more as ANY: the rows are found by the primary key, never
  // by a join over the whole table, whatever the planner makes of the
  // arrays.
  const Result updated = session.run(
      "tw_runs_finish",
      "UPDATE tickwork_runs r SET start_ms = e.start_ms, end_ms = "
      "e.end_ms, outcome = e.outcome, duration = e.duration, error = "
      "e.error FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], "
      "$4::text[], $5::double precision[], $6::text[]) AS e(id, "
      "start_ms, end_ms, outcome, duration, error) WHERE r.id = e.id "
      "AND r.id = ANY($1::bigint[]) RETURNING r.id",
      Params()
          .addInts(ids)
          .addInts(startsMs)
          .addInts(ends)
          .addTexts(outcomes)
          .addDoubles(durations)
          .addTexts(errorViews));
  for (int row = 0; row < PQntuples(updated.get()); ++row) {
    written.insert(intAt(updated.get(), row, 0));
  }
  return written;
}

void PruneCycle::counted(const std::string& job) {
  auto [entry, added] = since_.try_emplace(job, 0u);
  unsigned& since = entry->second;
  if (added) {
    // Needs `every_` above 0. With 64 and a remainder of 60, the fourth claim makes the job due,
    // then every 64th.
    since = static_cast<unsigned>(std::hash<std::string>{}(job) % every_);
  }
  if (++since >= every_) {
    since = 0;
    due_.push_back(job);
  }
}

std::vector<std::string> PruneCycle::take() {
  std::vector<std::string> due;
  // The counters in `since_` stay, so a job taken here comes back only after another full cycle.
  due.swap(due_);
  return due;
}

// OFFSET keep - 1 finds the keep-th newest row, and only finished rows below it can go; a job with
// fewer rows loses none. With a window of 2.5 seconds and a last due second of 1000, $3 is 3, so
// only rows due before 997 are deleted. A `keep` of 0 acts as 1.
void pruneBatch(Session& session, const std::vector<std::string>& jobs,
                std::size_t keep, double windowSeconds) {
  if (jobs.empty()) return;
  const std::vector<std::string_view> names(jobs.begin(), jobs.end());
  // Index lookups per job, as ANY of an array: a join the planner is free
  // to choose would scan the whole table at every pass.
  session.run(
      "tw_prune_jobs",
      "DELETE FROM tickwork_runs WHERE id = ANY(ARRAY(SELECT d.id FROM "
      "tickwork_jobs k CROSS JOIN LATERAL (SELECT x.id FROM tickwork_runs x "
      "WHERE x.job = k.name ORDER BY x.id DESC OFFSET $2 LIMIT 1) below "
      "CROSS JOIN LATERAL (SELECT y.id FROM tickwork_runs y WHERE "
      "y.job = k.name AND y.id < below.id AND y.outcome IS NOT NULL AND "
      "y.due < COALESCE(tickwork_last_due(k.name, k.last_due), 0) - $3) d "
      "WHERE k.name = ANY($1::text[])))",
      Params()
          .addTexts(names)
          .add(static_cast<std::int64_t>(keep > 0 ? keep - 1 : 0))
          .add(static_cast<std::int64_t>(windowSeconds) + 1));
}

}  // namespace pgledger
