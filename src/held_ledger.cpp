// The SQLite ledger of one scheduler, written behind its runs.
#include "held_ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "background_thread.h"
#include "ledger_lock.h"
#include "sqlite_ledger.h"

// Threads. Callers (the loop's thread, the recorder's) only queue under
// mutex_, and read through reader_, a read-only connection: in WAL mode a
// reader never waits for a writer, not even another program holding the
// write lock. The ledger's own thread, started last by the constructor and
// joined first by the destructor, owns file_ (the read-write connection)
// and every member marked "writer's": it takes the queue in batches, writes
// the end of a run together with its start when both wait (one row instead
// of a row and its update), and keeps what failed first in line for the
// next round, so that a file held by another program delays records and
// loses none until Timing::maxWaiting of them wait.
//
// Why a run may start before its row exists: the lock beside the file
// makes this process the only one that claims runs in it, so every claim
// is granted, and the file's own lock, which another program may hold for
// as long as it likes, must never stop a run. What it costs: a kill loses
// the records of the last `gather` or so, as it loses ends already; the
// start of a run still going may wait longer for its end, usually a round,
// at most kHoldRounds while other runs of its pass keep ending (holdFrom).
//
// The ids of the tickets handed out here are numbers of this ledger's own
// (seq), not row ids: the row comes later, and a --run in another process
// may take the next row id meanwhile.

namespace heldledger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Enough for the index pages of some 50,000 jobs' latest runs, which every
// second's batches touch again.
constexpr int kWriterCacheKiB = 32 * 1024;
// A file another program holds is noticed, and logged, this soon; the
// round is tried again a second later.
constexpr int kWriterBusyTimeoutMs = 200;
// Records per transaction.
constexpr std::size_t kChunk = 8192;
// A start waits for its run's end at most this many rounds (a second).
constexpr std::uint8_t kHoldRounds = 50;
// Room for this many records is kept from round to round (a few MiB).
constexpr std::size_t kKeptRecords = std::size_t{1} << 15;

struct Record {
  RunTicket ticket;             // id: the seq, 0 for a skip
  std::optional<RunEnd> end;    // none: the start of a run still going
  bool merged = false;          // its end went into its start's record
  bool joined = false;          // a start whose end went into it
  std::uint8_t heldRounds = 0;  // rounds kept back for its end
};

struct NoteBatch {
  std::vector<JobDefinition> jobs;
  std::int64_t nowMs = 0;
};

class HeldLedger final : public Ledger {
 public:
  HeldLedger(LedgerOptions options, Timing timing)
      : options_(std::move(options)), timing_(timing) {
    // The open first, so that a file that cannot be a ledger is refused
    // with its own message and nothing is made beside it.
    file_ = sqliteledger::open(options_, Access::ReadWrite, fileFlags());
    lock_.emplace(options_.target);
    reader_ = sqliteledger::open(options_, Access::ReadOnly);
    identifyFile();
    thread_ = startBackgroundThread([this] { work(); });
  }

  ~HeldLedger() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::string displayName() const override { return options_.target; }
  bool shared() const override { return false; }
  bool writesBehind() const override { return true; }

  WriteResult recordSkipped(std::string_view job, std::int64_t dueSecond,
                            std::int64_t nowMs) override {
    Record skip{{0, std::string(job), dueSecond, nowMs, false, true},
                RunEnd{nowMs, RunOutcome::Skipped, 0.0, ""}};
    std::lock_guard lock(mutex_);
    noteDueLocked(skip.ticket.job, dueSecond);
    enqueueLocked(std::move(skip));
    return statusLocked();
  }

  JobNote noteJob(const JobDefinition& job, std::int64_t nowMs) override {
    return noteJobs({job}, nowMs).front();
  }

  // What the file knew before, with what this process has queued on top;
  // the definitions themselves are written behind, like everything else.
  std::vector<JobNote> noteJobs(const std::vector<JobDefinition>& jobs,
                                std::int64_t nowMs) override {
    std::vector<std::string_view> names;
    names.reserve(jobs.size());
    for (const JobDefinition& job : jobs) names.push_back(job.name);
    std::vector<std::optional<JobState>> states = readStates(names);
    std::vector<JobNote> notes(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (states[i]) {
        notes[i].before = std::move(*states[i]);
      } else {
        notes[i].result = {false,
                           "Cannot read ledger '" + options_.target + "'"};
      }
    }
    std::lock_guard lock(mutex_);
    for (const JobDefinition& job : jobs) {
      noted_.try_emplace(job.name, nowMs);
      known_.insert_or_assign(job.name, job);
    }
    notes_.push_back({jobs, nowMs});
    ++queuedCount_;
    wake_.notify_one();
    return notes;
  }

  std::optional<JobState> jobState(std::string_view job) override {
    return readStates({job}).front();
  }

  WriteResult prune(std::size_t keep) override {
    std::lock_guard lock(mutex_);
    pruneKeep_ = keep;
    ++queuedCount_;
    wake_.notify_one();
    return statusLocked();
  }

  WriteResult heartbeat() override {
    std::lock_guard lock(mutex_);
    return statusLocked();
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedCount_;
    if (doneCount_ >= target) return;
    flushTo_ = std::max(flushTo_, target);
    wake_.notify_one();
    written_.wait(lock, [&] { return doneCount_ >= target; });
  }

  std::vector<RunRecord> lastRuns(std::string_view job,
                                  std::size_t count) override {
    return readWritten([&](Ledger& file) { return file.lastRuns(job, count); });
  }

  std::vector<std::optional<RunRecord>> newestRuns(
      const std::vector<std::string_view>& jobs) override {
    return readWritten([&](Ledger& file) { return file.newestRuns(jobs); });
  }

  std::vector<HostRecord> hosts() override { return {}; }

 private:
  // A read once what was handed to the writer is written, through the
  // writing connection, which knows which of this process's rows are still
  // going.
  template <class Read>
  std::invoke_result_t<Read&, Ledger&> readWritten(Read read) {
    flush();
    std::lock_guard lock(readerMutex_);
    if (!file_) {
      throw std::runtime_error("Cannot read ledger '" + options_.target +
                               "': it is being made again");
    }
    return read(*file_);
  }

 protected:
  std::vector<Claim> claimDue(const std::vector<DueRun>& due) override {
    std::vector<Claim> claims(due.size());
    std::lock_guard lock(mutex_);
    const WriteResult status = statusLocked();
    for (std::size_t i = 0; i < due.size(); ++i) {
      const DueRun& run = due[i];
      RunTicket ticket{++nextSeq_,  run.job, run.dueSecond,
                       run.startMs, false,   true};
      noteDueLocked(run.job, run.dueSecond);
      enqueueLocked({ticket, std::nullopt});
      claims[i].ticket = std::move(ticket);
      // Granted either way; Unrecorded says that records are waiting.
      claims[i].status =
          status.ok ? ClaimStatus::Claimed : ClaimStatus::Unrecorded;
      claims[i].message = status.message;
    }
    return claims;
  }

  Claim startManual(std::string_view job, std::int64_t startMs) override {
    return startAttempt({.id = 0,
                         .job = std::string(job),
                         .dueSecond = startMs / 1000,
                         .startMs = startMs,
                         .manual = true});
  }

  Claim startAttempt(const RunTicket& ticket) override {
    Claim claim;
    claim.ticket = ticket;
    claim.ticket.granted = true;
    std::lock_guard lock(mutex_);
    claim.ticket.id = ++nextSeq_;
    enqueueLocked({claim.ticket, std::nullopt});
    const WriteResult status = statusLocked();
    claim.status = status.ok ? ClaimStatus::Claimed : ClaimStatus::Unrecorded;
    claim.message = status.message;
    return claim;
  }

  using Ledger::finishRun;
  WriteResult finishRun(FinishedRun&& run) override {
    std::lock_guard lock(mutex_);
    if (run.ticket.granted) finishLocked(std::move(run));
    return statusLocked();
  }

  WriteResult writeFinishes(const std::vector<FinishedRun>& runs) override {
    std::lock_guard lock(mutex_);
    for (const FinishedRun& run : runs) finishLocked(FinishedRun(run));
    return statusLocked();
  }

 private:
  static sqliteledger::OpenFlags fileFlags() {
    sqliteledger::OpenFlags flags;
    flags.pruneAtOpen = false;  // prune() comes through the queue
    flags.indexAtOpen = true;
    flags.keepFailedWrites = false;
    flags.cacheKiB = kWriterCacheKiB;
    flags.busyTimeoutMs = kWriterBusyTimeoutMs;
    return flags;
  }

  std::string writeError(const std::string& why) const {
    return "Cannot write to ledger '" + options_.target + "': " + why;
  }

  void warn(const std::string& text) const {
    if (options_.warn) options_.warn(text);
  }

  std::vector<std::optional<JobState>> readStates(
      const std::vector<std::string_view>& names) {
    std::vector<std::optional<JobState>> states;
    {
      std::lock_guard lock(readerMutex_);
      // While the file is made again, what this process knows stands in.
      states = reader_ ? sqliteledger::jobStates(*reader_, names)
                       : std::vector<std::optional<JobState>>(names.size(),
                                                              JobState{});
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<JobState>& state = states[i];
      if (!state) continue;
      const std::string key(names[i]);
      if (const auto noted = noted_.find(key); noted != noted_.end()) {
        state->seen = true;
        if (!state->firstSeenMs) state->firstSeenMs = noted->second;
      }
      if (const auto latest = latestDue_.find(key);
          latest != latestDue_.end()) {
        state->seen = true;
        state->lastDueSecond = std::max(
            state->lastDueSecond.value_or(latest->second), latest->second);
      }
    }
    return states;
  }

  // A due second recorded here, read before its row is written.
  void noteDueLocked(const std::string& job, std::int64_t dueSecond) {
    auto [latest, added] = latestDue_.try_emplace(job, dueSecond);
    if (!added) latest->second = std::max(latest->second, dueSecond);
  }

  std::size_t waitingLocked() const { return queue_.size() + carried_; }

  void enqueueLocked(Record record) {
    const std::int64_t seq = record.ticket.id;
    const bool start = seq != 0 && !record.end;
    if (waitingLocked() >= timing_.maxWaiting) {
      // A start alone is no loss: its end writes the whole row.
      if (record.end) ++dropped_;
      if (start) noteStartLocked(seq, kNowhere);
      return;
    }
    if (queue_.empty()) {
      firstQueuedAt_ = Clock::now();
      wake_.notify_one();
    }
    if (start) noteStartLocked(seq, queue_.size());
    queue_.push_back(std::move(record));
    ++queuedCount_;
  }

  // Where the start of run `seq` is in queue_ (kNowhere: not there).
  void noteStartLocked(std::int64_t seq, std::size_t at) {
    if (queuedStart_.empty()) firstStart_ = seq;
    // Seqs are handed out in order; one that was not queued is nowhere.
    while (firstStart_ + static_cast<std::int64_t>(queuedStart_.size()) < seq) {
      queuedStart_.push_back(kNowhere);
    }
    queuedStart_.push_back(at);
  }

  // An end whose start still waits in the queue goes into its record: one
  // row for the run and one place in the queue. Any other is queued.
  void finishLocked(FinishedRun&& run) {
    const std::int64_t seq = run.ticket.id;
    const std::int64_t k = seq - firstStart_;
    if (seq != 0 && !queuedStart_.empty() && k >= 0 &&
        k < static_cast<std::int64_t>(queuedStart_.size()) &&
        queuedStart_[static_cast<std::size_t>(k)] != kNowhere) {
      Record& into = queue_[queuedStart_[static_cast<std::size_t>(k)]];
      // A second end of one run: the first stands.
      if (into.end) return;
      into.ticket.startMs = run.ticket.startMs;  // the real start
      into.end = std::move(run.end);
      into.joined = true;
      return;
    }
    enqueueLocked({std::move(run.ticket), std::move(run.end)});
  }

  WriteResult statusLocked() const {
    if (failure_.empty() && dropped_ == 0) return {};
    std::string message =
        failure_.empty() ? writeError("records dropped") : failure_;
    message += "; " + std::to_string(waitingLocked()) + " record(s) waiting";
    if (dropped_ > 0) {
      message += ", " + std::to_string(dropped_) + " dropped";
    }
    return {false, message};
  }

  void identifyFile() {
    struct stat info {};
    if (::stat(options_.target.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
  }

  // The writer's loop: a round every `gather` while records come, at least
  // one every `checkEvery`, and one at once for a flush or the stop.
  void work() {
    Clock::time_point nextCheck = Clock::now() + timing_.checkEvery;
    std::optional<Clock::time_point> closeBy;
    std::unique_lock lock(mutex_);
    for (;;) {
      for (;;) {
        if (stopping_ || flushTo_ > doneCount_ || pruneKeep_ ||
            !notes_.empty()) {
          break;
        }
        Clock::time_point until = nextCheck;
        if (!queue_.empty()) {
          until = std::min(until, firstQueuedAt_ + timing_.gather);
        }
        if (heldUntil_) until = std::min(until, *heldUntil_);
        if (Clock::now() >= until) break;
        wake_.wait_until(lock, until);
      }
      spare_.swap(queue_);
      queuedStart_.clear();       // the writer merges later ends (mergeEnds)
      carried_ += spare_.size();  // waiting still, until written
      std::vector<NoteBatch> notes = std::move(notes_);
      notes_.clear();
      const std::optional<std::size_t> keep = pruneKeep_;
      pruneKeep_.reset();
      const std::uint64_t attempted = queuedCount_;
      const bool stop = stopping_;
      // Everything asked for is written now: nothing is held back.
      const bool urgent = stop || flushTo_ > doneCount_;
      lock.unlock();

      if (stop || Clock::now() >= nextCheck) {
        checkPath();
        nextCheck = Clock::now() + timing_.checkEvery;
      }
      const std::string failure = writeRound(notes, keep, urgent);
      spare_.clear();
      if (failure.empty() && file_) {
        // Upkeep that had nothing to do says nothing of the writes.
        file_->maintain();
      }

      lock.lock();
      failure_ = failure;
      carried_ = carry_.size();
      // A flush waits for the starts held back too.
      doneCount_ = attempted - held_;
      if (failure.empty() && dropped_ > 0) {
        warn(std::to_string(dropped_) +
             " ledger record(s) were dropped while ledger '" + options_.target +
             "' could not be written");
        dropped_ = 0;
      }
      written_.notify_all();
      if (!stop || !queue_.empty() || !notes_.empty()) continue;
      if (carry_.empty() && carryNotes_.empty()) return;
      if (!closeBy) closeBy = Clock::now() + timing_.closeWait;
      if (Clock::now() >= *closeBy) {
        warn(std::to_string(carry_.size()) +
             " ledger record(s) were not written: " + failure);
        return;
      }
    }
  }

  // Writes what failed before, then the batch in spare_, but for the starts
  // holdFrom() keeps for the next round unless `urgent`; returns the
  // failure, or nothing when everything was written.
  std::string writeRound(std::vector<NoteBatch>& notes,
                         std::optional<std::size_t> keep, bool urgent) {
    heldUntil_.reset();
    held_ = 0;
    const std::size_t carried = carry_.size();
    std::vector<Record> work;
    if (carry_.empty()) {
      work.swap(spare_);
    } else {
      work = std::move(carry_);
      carry_.clear();
      work.insert(work.end(), std::make_move_iterator(spare_.begin()),
                  std::make_move_iterator(spare_.end()));
    }
    std::vector<NoteBatch> noteWork = std::move(carryNotes_);
    carryNotes_.clear();
    for (NoteBatch& batch : notes) noteWork.push_back(std::move(batch));
    if (keep) pruneWaiting_ = keep;
    if (!file_) {
      // The file could not be made again: everything waits.
      carry_ = std::move(work);
      carryNotes_ = std::move(noteWork);
      return reopenFailure_;
    }
    std::string failure;
    // The jobs before their runs.
    for (NoteBatch& batch : noteWork) {
      const std::vector<JobNote> written =
          file_->noteJobs(batch.jobs, batch.nowMs);
      const auto failed =
          std::find_if(written.begin(), written.end(),
                       [](const JobNote& note) { return !note.result.ok; });
      if (failed != written.end()) {
        failure = failed->result.message;
        carryNotes_.push_back(std::move(batch));
      }
    }
    // Runs that ended since the last round: the pass goes on.
    const bool going =
        mergeEnds(work) > 0 ||
        std::any_of(work.begin() + static_cast<std::ptrdiff_t>(carried),
                    work.end(), [](const Record& record) {
                      return record.joined && !record.merged;
                    });
    const std::size_t writeTo = urgent ? work.size() : holdFrom(work, going);
    // In transactions of a bounded size, so that what a round holds in
    // memory besides its records stays small; after a failure the rest
    // waits as it is, without a busy wait of its own.
    for (std::size_t from = 0; from < writeTo; from += kChunk) {
      const std::size_t to = std::min(writeTo, from + kChunk);
      if (!failure.empty()) {
        for (std::size_t i = from; i < to; ++i) {
          if (!work[i].merged) carry_.push_back(std::move(work[i]));
        }
        continue;
      }
      // In the order they came, so that the row ids, which --history goes
      // by, are too: each stretch of one kind is written together.
      for (std::size_t at = from; at < to;) {
        const Kind kind = kindOf(work[at]);
        std::size_t end = at + 1;
        while (end < to &&
               (kindOf(work[end]) == kind || kindOf(work[end]) == Kind::None)) {
          ++end;
        }
        if (!failure.empty()) {
          for (std::size_t i = at; i < end; ++i) {
            if (!work[i].merged) carry_.push_back(std::move(work[i]));
          }
        } else if (kind == Kind::End) {
          writeEnds(work, at, end, failure);
        } else if (kind != Kind::None) {
          writeStarts(work, at, end, failure);
        }
        at = end;
      }
    }
    held_ = 0;
    for (std::size_t i = writeTo; i < work.size(); ++i) {
      if (work[i].merged) continue;
      ++work[i].heldRounds;
      carry_.push_back(std::move(work[i]));
      ++held_;
    }
    if (writeTo < work.size()) heldUntil_ = Clock::now() + timing_.gather;
    if (pruneWaiting_ && failure.empty()) {
      const WriteResult pruned = file_->prune(*pruneWaiting_);
      if (pruned.ok) {
        pruneWaiting_.reset();
      } else {
        failure = pruned.message;
      }
    }
    // The next round's queue takes this one's memory, unless that of a
    // burst that may not come again.
    work.clear();
    if (work.capacity() > spare_.capacity() &&
        work.capacity() <= kKeptRecords) {
      spare_.swap(work);
    }
    return failure;
  }

  // Where the starts that wait a round for their ends begin. The claims
  // of a pass come before its runs, which begin in their claims' order,
  // and a pass can outlast many rounds: the starts after the last run that
  // ended are of runs that mostly have not begun yet (a kill loses nothing
  // of those). They are held again while runs of the pass end (`going`);
  // the round after it stops, or after kHoldRounds, they are written,
  // ended or not. Only a tail of such starts (and of ends merged into
  // starts) is held, so that the rows keep the order their records came in.
  static std::size_t holdFrom(const std::vector<Record>& work, bool going) {
    std::size_t from = work.size();
    for (std::size_t i = work.size(); i-- > 0;) {
      const Record& record = work[i];
      if (record.merged) continue;
      if (kindOf(record) == Kind::Start &&
          (record.heldRounds == 0 ||
           (going && record.heldRounds < kHoldRounds))) {
        from = i;
        continue;
      }
      return record.joined ? from : work.size();
    }
    // Nothing but starts: claims taken before their runs began.
    return from;
  }

  enum class Kind {
    None,   // an end merged into its start's record
    Start,  // a claimed run's start
    Other,  // a --run's or a later attempt's start, written one by one
    End,    // an end, or a whole run
  };
  static Kind kindOf(const Record& record) {
    if (record.merged) return Kind::None;
    if (record.end) return Kind::End;
    return record.ticket.manual || record.ticket.attempt > 1 ? Kind::Other
                                                             : Kind::Start;
  }

  // A run's end whose start waits too goes into the start's record. The
  // starts are in the order of their seqs (what failed before comes
  // first, and is older), so an end finds its start by a binary search.
  // Returns how many ends found their starts.
  std::size_t mergeEnds(std::vector<Record>& work) {
    std::size_t joined = 0;
    std::vector<std::pair<std::int64_t, std::size_t>>& startAt = startAt_;
    startAt.clear();
    for (std::size_t i = 0; i < work.size(); ++i) {
      const Record& record = work[i];
      if (record.ticket.id != 0 && !record.end) {
        startAt.emplace_back(record.ticket.id, i);
      }
    }
    if (!std::is_sorted(startAt.begin(), startAt.end())) {
      std::sort(startAt.begin(), startAt.end());
    }
    for (Record& record : work) {
      if (record.ticket.id == 0 || !record.end) continue;
      const auto start = std::lower_bound(
          startAt.begin(), startAt.end(),
          std::pair<std::int64_t, std::size_t>{record.ticket.id, 0});
      if (start == startAt.end() || start->first != record.ticket.id) continue;
      Record& into = work[start->second];
      if (into.end) {
        record.merged = true;  // a second end of one run: the first stands
        continue;
      }
      into.ticket.startMs = record.ticket.startMs;  // the real start
      into.end = std::move(record.end);
      into.joined = true;
      record.merged = true;
      ++joined;
    }
    return joined;
  }

  void writeStarts(std::vector<Record>& work, std::size_t from, std::size_t to,
                   std::string& failure) {
    std::vector<DueRun> due;
    std::vector<std::size_t> at;
    for (std::size_t i = from; i < to; ++i) {
      const Record& record = work[i];
      if (record.merged || record.end) continue;
      if (record.ticket.manual || record.ticket.attempt > 1) {
        // A later attempt is no claim: its first attempt made that.
        const RunTicket& ticket = record.ticket;
        const Claim claim =
            ticket.attempt > 1
                ? file_->recordAttempt(ticket.job, ticket.dueSecond,
                                       ticket.manual, ticket.attempt,
                                       ticket.startMs)
                : file_->recordManualRun(ticket.job, ticket.startMs);
        if (claim.status == ClaimStatus::Claimed) {
          rowOf_[record.ticket.id] = claim.ticket.id;
        } else {
          failure = claim.message;
          carry_.push_back(record);
        }
        continue;
      }
      due.push_back(
          {record.ticket.job, record.ticket.dueSecond, record.ticket.startMs});
      at.push_back(i);
    }
    if (due.empty()) return;
    const std::vector<Claim> claims = file_->claimRuns(due);
    for (std::size_t k = 0; k < at.size(); ++k) {
      Record& record = work[at[k]];
      if (k < claims.size() && claims[k].status == ClaimStatus::Claimed) {
        rowOf_[record.ticket.id] = claims[k].ticket.id;
      } else {
        if (k < claims.size()) failure = claims[k].message;
        carry_.push_back(std::move(record));
      }
    }
  }

  // The records' tickets and ends are lent to the write, and given back
  // when it fails.
  void writeEnds(std::vector<Record>& work, std::size_t from, std::size_t to,
                 std::string& failure) {
    std::vector<FinishedRun>& ends = ends_;
    std::vector<std::pair<std::size_t, std::int64_t>>& at = endAt_;
    ends.clear();
    at.clear();
    for (std::size_t i = from; i < to; ++i) {
      Record& record = work[i];
      if (record.merged || !record.end) continue;
      const std::int64_t seq = record.ticket.id;
      const auto row = rowOf_.find(seq);
      ends.push_back({std::move(record.ticket), std::move(*record.end)});
      RunTicket& ticket = ends.back().ticket;
      ticket.granted = true;
      // No row of its own (a skip, or a start that was never written):
      // the run is written whole.
      ticket.id = seq != 0 && row != rowOf_.end() ? row->second : 0;
      at.emplace_back(i, seq);
    }
    if (ends.empty()) return;
    const WriteResult result = file_->finishRuns(ends);
    for (std::size_t k = 0; k < at.size(); ++k) {
      const auto [i, seq] = at[k];
      if (result.ok) {
        rowOf_.erase(seq);
        continue;
      }
      Record& record = work[i];
      record.ticket = std::move(ends[k].ticket);
      record.ticket.id = seq;
      record.end = std::move(ends[k].end);
      carry_.push_back(std::move(record));
    }
    if (!result.ok) failure = result.message;
  }

  // The file at the ledger's path must be the one written: a file moved or
  // deleted (its folder, say) would take every later record with it.
  void checkPath() {
    struct stat info {};
    const bool same = ::stat(options_.target.c_str(), &info) == 0 &&
                      info.st_dev == device_ && info.st_ino == inode_;
    if (!same || !file_) {
      reopen(!same && file_ != nullptr);
    } else if (!lock_->stillAtPath()) {
      renewLock();
    }
  }

  // A lock file deleted with its folder would let a second scheduler in.
  void renewLock() {
    try {
      lock_->renew();
    } catch (const std::exception& e) {
      warn(e.what());
    }
  }

  void reopen(bool tell) {
    if (tell) {
      warn("Ledger " + options_.target +
           " was moved or deleted; making it again");
    }
    // Closed first: its last checkpoint goes into the file it had open,
    // wherever that is now, and its WAL is removed before a new one comes.
    {
      std::lock_guard lock(readerMutex_);
      reader_.reset();
      file_.reset();
    }
    rowOf_.clear();  // those rows stayed in the old file
    const fs::path path(options_.target);
    std::error_code ignored;
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ignored);
    }
    if (!lock_->stillAtPath()) renewLock();
    try {
      std::unique_ptr<Ledger> file =
          sqliteledger::open(options_, Access::ReadWrite, fileFlags());
      std::unique_ptr<Ledger> reader =
          sqliteledger::open(options_, Access::ReadOnly);
      std::vector<JobDefinition> jobs;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [name, job] : known_) jobs.push_back(job);
      }
      if (!jobs.empty())
        carryNotes_.push_back({std::move(jobs), systemMillis()});
      {
        std::lock_guard lock(readerMutex_);
        file_ = std::move(file);
        reader_ = std::move(reader);
      }
      identifyFile();
      reopenFailure_.clear();
    } catch (const std::exception& e) {
      reopenFailure_ = e.what();
    }
  }

  const LedgerOptions options_;
  const Timing timing_;
  std::optional<LedgerLock> lock_;  // the writer's, once constructed

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: records, a flush, stop
  std::condition_variable written_;  // flush(): a round is done
  std::vector<Record> queue_;
  Clock::time_point firstQueuedAt_;
  std::vector<NoteBatch> notes_;
  std::optional<std::size_t> pruneKeep_;
  std::int64_t nextSeq_ = 0;
  // queuedStart_[seq - firstStart_]: the place in queue_ of that run's start.
  static constexpr std::size_t kNowhere = SIZE_MAX;
  std::vector<std::size_t> queuedStart_;
  std::int64_t firstStart_ = 0;
  std::unordered_map<std::string, std::int64_t> latestDue_;  // started here
  std::unordered_map<std::string, std::int64_t> noted_;      // first noted, ms
  std::unordered_map<std::string, JobDefinition> known_;
  std::uint64_t queuedCount_ = 0;  // entries ever queued
  std::uint64_t doneCount_ = 0;    // entries ever written or failed
  std::uint64_t flushTo_ = 0;
  std::string failure_;      // the last round's; empty: it worked
  std::size_t carried_ = 0;  // carry_.size() after the last round
  std::size_t dropped_ = 0;  // ends not kept since the last report
  bool stopping_ = false;

  // readerMutex_ guards reader_, and file_ against other threads: the
  // writer replaces both when it makes the file again.
  std::mutex readerMutex_;
  std::unique_ptr<Ledger> reader_;
  std::unique_ptr<Ledger> file_;  // written by the writer only

  // The writer's.
  std::vector<Record> spare_;  // the batch taken, its memory kept
  std::vector<Record> carry_;  // failed or held back, first in line
  std::optional<Clock::time_point> heldUntil_;  // when held starts are due
  std::size_t held_ = 0;                        // starts held by the round
  std::vector<NoteBatch> carryNotes_;
  std::optional<std::size_t> pruneWaiting_;
  std::unordered_map<std::int64_t, std::int64_t> rowOf_;       // seq -> row id
  std::vector<std::pair<std::int64_t, std::size_t>> startAt_;  // mergeEnds
  std::vector<FinishedRun> ends_;                              // writeEnds
  std::vector<std::pair<std::size_t, std::int64_t>> endAt_;    // writeEnds
  std::string reopenFailure_;
  dev_t device_ = 0;
  ino_t inode_ = 0;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<Ledger> open(LedgerOptions options, Timing timing) {
  return std::make_unique<HeldLedger>(std::move(options), timing);
}

}  // namespace heldledger
