// The PostgreSQL ledger's statements over many runs at once: a pass's
// claims, a turn's ends, and the prunes of many jobs, each one statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger.h"
#include "pg_session.h"

namespace pgledger {

/// Who claims, and by which of the fleet's rules.
struct BatchClaimer {
  std::int64_t instance = 0;  // the host's row in tickwork_hosts
  std::string_view host;
  std::int64_t pid = 0;
  double windowSeconds = 0;
  std::int64_t leaseCutMs = 0;
  std::unordered_set<std::int64_t> open;  // runs of ours still going
  // Each job goes to one owner among the hosts seen within this long;
  // nullopt: this host claims every job.
  std::optional<double> freshSeconds;
};

/// The function's answer for entry `entry` of the batch: 'claimed',
/// 'adopted', 'overlap', 'stale', 'busy' or 'taken'. Entries another host
/// owns get none.
struct BatchVerdict {
  std::size_t entry = 0;
  std::string status;
  std::optional<std::int64_t> runId;
};

/// Claims `due` in one call of tickwork_claim_batch: one round trip, one
/// commit. Throws PgFailure as Session::run does.
std::vector<BatchVerdict> claimBatch(Session& session,
                                     const std::vector<DueRun>& due,
                                     const BatchClaimer& claimer);

/// Writes the ends of recorded runs (a ticket id that is not 0) in one
/// statement; returns the ids whose rows were there to take them.
std::unordered_set<std::int64_t> finishBatch(
    Session& session, const std::vector<FinishedRun>& runs);

/// Which jobs are due a prune: each after every `every` claims of its
/// own, starting at its own point of the cycle, so that jobs loaded
/// together are not all pruned in the same pass (one statement long
/// enough to hold up the next second's claims).
class PruneCycle {
 public:
  explicit PruneCycle(unsigned every) : every_(every) {}
  void counted(const std::string& job);
  /// The jobs due since the last call.
  std::vector<std::string> take();

 private:
  unsigned every_;
  std::unordered_map<std::string, unsigned> since_;
  std::vector<std::string> due_;
};

/// Keeps the last `keep` finished runs of each of `jobs`, and every row
/// inside the claim window: those still guard their due seconds.
void pruneBatch(Session& session, const std::vector<std::string>& jobs,
                std::size_t keep, double windowSeconds);

}  // namespace pgledger
