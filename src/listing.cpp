// The modes that print and exit: the job table, --list, --validate and --next.
#include "listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "conninfo.h"
#include "console.h"
#include "cron.h"
#include "documents.h"
#include "jobs.h"
#include "ledger.h"
#include "logger.h"
#include "lua_runner.h"
#include "script_cache.h"
#include "text.h"
#include "time_util.h"

namespace {

constexpr std::size_t kDefaultNextRuns = 5;

// Where the JSON document goes: the real standard output, which a live
// DocumentOutput has moved out of the way of everything else.
int g_documentFd = STDOUT_FILENO;

bool scheduled(const Job& job) { return job.enabled && job.nextRun > 0; }

void printDocument(const documents::Json& document) {
  const std::string text = documents::text(document);
  std::cout.flush();
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(g_documentFd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(
          std::string("Cannot write to standard output: ") +
          std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Why the job's script would fail before running, or nothing when it
// compiles: read as a run reads it, compiled as the runner compiles it.
// The words after "Job 'NAME': ", which name no job, so that jobs that
// share a script share its check.
std::optional<std::string> scriptProblem(const std::filesystem::path& script,
                                         bool checkTrust) {
  const std::string where = "script '" + pathText(script) + "' ";
  const ScriptFile file = readScriptFile(script, checkTrust);
  switch (file.problem) {
    case ScriptFile::Problem::None:
      break;
    case ScriptFile::Problem::CannotOpen:
      return where + "cannot be opened: " + std::strerror(file.error);
    case ScriptFile::Problem::NotRegular:
      return where + "is not a regular file";
    case ScriptFile::Problem::Untrusted:
      return file.trustProblem;
    case ScriptFile::Problem::CannotRead:
      return where + "cannot be read: " + std::strerror(file.error);
  }
  std::string chunkName = "@";
  chunkName += pathText(script);
  std::optional<std::string> error = LuaRunner::compile(file.text, chunkName);
  if (!error) return std::nullopt;
  return "script does not compile: " + *error;
}

// The local instant of `fields` when that local time exists, trying both
// daylight-saving flags so that a repeated time yields its first instant.
std::optional<std::time_t> localInstant(const std::tm& fields) {
  std::optional<std::time_t> first;
  for (const int dst : {0, 1}) {
    std::tm probe = fields;
    probe.tm_isdst = dst;
    const std::time_t instant = std::mktime(&probe);
    std::tm back{};
    if (localtime_r(&instant, &back) == nullptr) continue;
    // mktime moves a time the calendar lacks (30 February, a time the
    // clocks skip) to another one; only a time that comes back is real.
    if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon ||
        back.tm_mday != fields.tm_mday || back.tm_hour != fields.tm_hour ||
        back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec) {
      continue;
    }
    if (!first || instant < *first) first = instant;
  }
  return first;
}

}  // namespace

bool printsForMachines(const CommandLineOptions& options) {
  if (options.help || options.version) return false;
  return options.next || (options.json && (options.list || options.validate));
}

DocumentOutput::DocumentOutput() {
  assert(g_documentFd == STDOUT_FILENO);
  std::cout.flush();
  std::fflush(stdout);
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  // Without a copy of standard output (no descriptor left) the document
  // shares it with the console's lines; that is all that can be done.
  if (saved_ < 0) return;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
    return;
  }
  g_documentFd = saved_;
}

DocumentOutput::~DocumentOutput() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  g_documentFd = STDOUT_FILENO;
}

namespace {

// Texts that many rows share, made once: a table of 100,000 jobs shows a
// handful of scripts and next runs. At most kMaxMemoTexts are kept, so
// that a table of distinct texts holds no more than a row's worth.
template <typename Key>
class TextMemo {
 public:
  template <typename Make>
  std::string_view get(const Key& key, Make&& make) {
    if (const auto found = texts_.find(key); found != texts_.end()) {
      return found->second;
    }
    if (texts_.size() >= kMaxMemoTexts) {
      spare_ = make();
      return spare_;
    }
    return texts_.emplace(key, make()).first->second;
  }

 private:
  static constexpr std::size_t kMaxMemoTexts = 4096;
  std::unordered_map<Key, std::string> texts_;
  std::string spare_;
};

}  // namespace

void printJobTable(const CronJobs& jobs) {
  // Jobs of one load share their script, so its address names it.
  TextMemo<const std::filesystem::path*> scripts;
  TextMemo<std::time_t> nextRuns;
  console::printTable(
      {"Name", "Cron", "Script", "Next run", "Status"}, jobs.size(),
      [&](std::size_t index, std::vector<std::string_view>& cells) {
        const Job& job = jobs.jobs()[index];
        const std::filesystem::path& path = job.script;
        cells.assign(
            {job.name, job.cronText,
             scripts.get(&path, [&] { return pathText(path); }),
             scheduled(job)
                 ? nextRuns.get(
                       job.nextRun,
                       [&] { return timeutil::formatDateTime(job.nextRun); })
                 : "-",
             job.enabled ? "enabled" : "disabled"});
      });
}

namespace {

// The ledger as the documents show it, and each job's newest run in it;
// read only, never created. No ledger at all with --no-ledger.
struct LedgerView {
  std::optional<documents::LedgerInfo> info;
  std::vector<std::optional<RunRecord>> lastRuns;
};

LedgerView readLedger(const CronJobs& jobs, const CommandLineOptions& options) {
  LedgerView view;
  if (!options.useLedger) return view;
  const bool remote = conninfo::isConnectionString(options.ledger);
  documents::LedgerInfo& info = view.info.emplace();
  info.target = conninfo::describe(options.ledger);
  info.shared = remote;
  // A file that does not exist yet is an empty ledger, not a fault.
  std::error_code missing;
  if (!remote && !std::filesystem::exists(options.ledger, missing) &&
      !missing) {
    return view;
  }
  try {
    const std::unique_ptr<Ledger> ledger =
        Ledger::open(ledgerOptionsFrom(options), Ledger::Access::ReadOnly);
    info.target = ledger->displayName();
    info.shared = ledger->shared();
    std::vector<std::string_view> names;
    names.reserve(jobs.size());
    for (const Job& job : jobs.jobs()) names.push_back(job.name);
    view.lastRuns = ledger->newestRuns(names);
  } catch (const std::exception& e) {
    info.error = e.what();
    view.lastRuns.clear();
  }
  return view;
}

// The entry each job came from: the entries in file order, less those the
// load skipped.
std::vector<std::size_t> entriesOfJobs(
    std::size_t jobCount, const std::vector<EntryProblem>& problems) {
  std::vector<std::size_t> entries;
  entries.reserve(jobCount);
  std::size_t entry = 0;
  auto problem = problems.begin();
  while (entries.size() < jobCount) {
    while (problem != problems.end() && problem->entry < entry) ++problem;
    bool skipped = false;
    for (auto p = problem; p != problems.end() && p->entry == entry; ++p) {
      skipped = skipped || p->skipped;
    }
    if (!skipped) entries.push_back(entry);
    ++entry;
  }
  return entries;
}

}  // namespace

int listJobs(const CronJobs& jobs, const CommandLineOptions& options) {
  if (!options.json) {
    printJobTable(jobs);
    return 0;
  }
  const LedgerView ledger = readLedger(jobs, options);
  printDocument(
      documents::listDocument(jobs.jobs(), ledger.lastRuns, ledger.info));
  return 0;
}

int validateJobs(const CronJobs& jobs, std::vector<EntryProblem> problems,
                 Logger& logger, const CommandLineOptions& options) {
  const std::vector<std::size_t> entries = entriesOfJobs(jobs.size(), problems);
  // Each script is checked once. Keyed by the path's own bytes, which live
  // as long as the jobs: no text is made per job.
  std::unordered_map<std::string_view, std::optional<std::string>> checked;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs.jobs()[i];
    if (!job.enabled) continue;
    const auto [found, fresh] = checked.try_emplace(job.script->native());
    if (fresh) {
      found->second = scriptProblem(job.script, !jobs.insecureFiles());
    }
    if (found->second) {
      std::string message = "Job '" + job.name + "': " + *found->second;
      logger.warn(message);
      problems.push_back({.entry = entries[i],
                          .job = job.name,
                          .member = "script",
                          .message = std::move(message)});
    }
    // Without its folder, none of the job's commands could start.
    const std::filesystem::path folder = jobs.commandFolder(job);
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
      std::string message = "Job '" + job.name + "': cwd '" + pathText(folder) +
                            "' is not a folder";
      logger.warn(message);
      problems.push_back({.entry = entries[i],
                          .job = job.name,
                          .member = "cwd",
                          .message = std::move(message)});
    }
  }
  // In file order; an entry's own problems keep the order they were found.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const EntryProblem& a, const EntryProblem& b) {
                     return a.entry < b.entry;
                   });
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i == 0 || problems[i].entry != problems[i - 1].entry) ++invalid;
  }
  if (invalid == 0) {
    logger.info("Configuration is valid: " + std::to_string(jobs.size()) +
                " job(s)");
  } else {
    logger.error("Configuration has " + std::to_string(invalid) +
                 (invalid == 1 ? " invalid entry" : " invalid entries"));
  }
  if (options.json) {
    const LedgerView ledger = readLedger(jobs, options);
    printDocument(documents::validateDocument(jobs.jobs(), ledger.lastRuns,
                                              ledger.info, invalid, problems));
  } else {
    printJobTable(jobs);
  }
  return invalid == 0 ? 0 : 1;
}

std::time_t nextRunsStart(std::string_view text, std::time_t now) {
  if (text.empty()) return now;
  // The command line has checked the shape "YYYY-MM-DD HH:MM:SS".
  std::tm fields{};
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &fields.tm_year,
                  &fields.tm_mon, &fields.tm_mday, &fields.tm_hour,
                  &fields.tm_min, &fields.tm_sec) == 6) {
    // The years cron expressions can name; outside them every answer
    // would be "no more runs", or a wrong date from the calendar's edges.
    if (fields.tm_year < 1970 || fields.tm_year > 2099) {
      throw std::invalid_argument("Invalid value for --from: " + copy +
                                  " (it must lie in 1970-01-01 .. "
                                  "2099-12-31)");
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    if (const std::optional<std::time_t> instant = localInstant(fields)) {
      return *instant;
    }
  }
  throw std::invalid_argument("Invalid value for --from: " + copy);
}

int printNextRuns(const CommandLineOptions& options, std::time_t from) {
  const std::string& expression = options.nextExpression;
  cron::cronexpr cex;
  try {
    cex = cron::make_cron(expression);
  } catch (const std::exception& e) {
    std::cerr << "Invalid cron expression '" << expression << "': " << e.what()
              << '\n';
    return 1;
  }
  // The expression is read in --zone, as a job's "timezone" is; the times
  // are shown in the program's own zone, as --list shows them.
  cron::time_zone zone = cron::local_zone();
  if (!options.zone.empty()) {
    const std::optional<cron::time_zone> named = cron::load_zone(options.zone);
    if (!named) {
      std::cerr << "Unknown time zone '" << options.zone << "'\n";
      return 1;
    }
    zone = *named;
  }
  const std::size_t count =
      options.count == 0 ? kDefaultNextRuns : options.count;
  try {
    std::time_t after = from;
    for (std::size_t i = 0; i < count; ++i) {
      // The scheduler takes an instant of 0 or less for "no run"; so does
      // this answer, which must be the scheduler's.
      const std::time_t next = cron::cron_next(cex, after, zone);
      if (next <= 0) {
        std::cerr << "No more runs after " << timeutil::formatIso8601(after)
                  << '\n';
        break;
      }
      std::cout << timeutil::formatIso8601(next) << '\n';
      after = next;
    }
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "Cannot write to standard output\n";
    return 1;
  }
  return 0;
}
