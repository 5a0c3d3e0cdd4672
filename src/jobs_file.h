// Reading the jobs file: its entries checked into jobs, read as a stream of
// parser events rather than as a document tree of the whole file.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs.h"

namespace jobsfile {

/// What the valid entries of a jobs file give, before they replace a
/// store's jobs.
struct Entries {
  std::vector<Job> jobs;  // valid, unique names, not yet scheduled
  /// Each warning about an entry, with the number of jobs accepted before
  /// the entry: logged in file order once the file was read whole.
  std::vector<std::pair<std::size_t, EntryProblem>> warnings;
  std::size_t skipped = 0;  // entries that made no job
};

/// Reads the opened jobs file `fd`, a regular file of `size` bytes, shown
/// as `pathText` in messages. Throws std::runtime_error with "Invalid JSON
/// in PATH: ...", "Failed to read jobs file: PATH" or "Jobs file must
/// contain a 'jobs' array: PATH"; logs nothing.
Entries read(int fd, std::size_t size, const std::string& pathText);

/// Checks one entry of the "jobs" array; throws std::invalid_argument.
Job jobFromEntry(const nlohmann::json& entry);

}  // namespace jobsfile
