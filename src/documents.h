// The JSON documents tickwork prints for programs (--list, --validate,
// --history, --hosts --json): one vocabulary for a job, a run, a host and
// the ledger, so that every document, and whatever else serves them, says
// each thing the same way. Absent values are null, never "" or a missing
// member; every document starts with its "version".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs.h"
#include "ledger.h"

namespace documents {

/// Members keep the order they are built in, so that "version" comes
/// first and a job's "name" first among its members.
using Json = nlohmann::ordered_json;

/// The version of the vocabulary; raised when a member changes meaning or
/// goes away (adding one does not).
inline constexpr int kVersion = 1;

/// The ledger as the documents show it.
struct LedgerInfo {
  std::string target;                // shown without a password
  bool shared = false;               // PostgreSQL, a fleet's
  std::optional<std::string> error;  // why it could not be read
};

/// One job: every member the jobs file can hold (absent ones as null or
/// their default), then "nextRun" (ISO 8601 local time, or null) and
/// "lastRun" (its newest recorded run, or null).
Json jobJson(const Job& job, const RunRecord* lastRun);
/// One recorded run.
Json runJson(const RunRecord& run);
/// One host of a fleet; "state" is "live", "stopped", "lapsed" or "lost".
Json hostJson(const HostRecord& host);
/// null without a ledger (--no-ledger).
Json ledgerJson(const std::optional<LedgerInfo>& ledger);
/// One warning about an entry of the jobs file.
Json problemJson(const EntryProblem& problem);

/// --list: the jobs, with lastRuns[i] the newest run of jobs[i] (null for
/// none; empty for no ledger at all).
Json listDocument(const std::vector<Job>& jobs,
                  const std::vector<std::optional<RunRecord>>& lastRuns,
                  const std::optional<LedgerInfo>& ledger);
/// --validate: the --list document with the verdict and every problem.
Json validateDocument(const std::vector<Job>& jobs,
                      const std::vector<std::optional<RunRecord>>& lastRuns,
                      const std::optional<LedgerInfo>& ledger,
                      std::size_t invalidEntries,
                      const std::vector<EntryProblem>& problems);
/// --history: runs newest first.
Json historyDocument(const LedgerInfo& ledger,
                     const std::vector<RunRecord>& runs);
/// --hosts.
Json hostsDocument(const LedgerInfo& ledger,
                   const std::vector<HostRecord>& hosts);

/// The document as printed: an indent of 2 and a final line feed. Bytes
/// that are not UTF-8 (a path need not be) are replaced rather than fail
/// the whole document.
std::string text(const Json& document);

}  // namespace documents
