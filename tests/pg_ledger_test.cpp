// The ledger on a real PostgreSQL server: claims, no overlap across hosts,
// the claim window, definitions, lease expiry, reconnection, and passwords
// kept out of every text.
#include "pg_ledger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conninfo.h"
#include "ledger.h"
#include "pg_migrations.h"
#include "pg_server.h"
#include "test_util.h"

namespace {

constexpr std::int64_t kBaseSecond = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr const char* kSecret = "s3cret-Pw";

// A clock the test moves by hand, shared by the hosts of one test.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms =
      std::make_shared<std::atomic<std::int64_t>>(kBaseSecond * 1000);
  LedgerClock clock() const {
    return [ms = ms] { return ms->load(); };
  }
  void advanceSeconds(double seconds) {
    *ms += static_cast<std::int64_t>(seconds * 1000);
  }
};

RunEnd endedAt(std::int64_t endMs) {
  RunEnd end;
  end.endMs = endMs;
  return end;
}

class PgLedger : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = pgtest::PgServer::shared(why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    conninfo_ = server_->createDatabase();
    database_ = conninfo_.substr(conninfo_.rfind('=') + 1);
  }

  // One host of the fleet; each has its own connection.
  std::unique_ptr<Ledger> host(
      const std::string& name,
      Ledger::Access access = Ledger::Access::ReadWrite,
      double leaseSeconds = 30.0) const {
    LedgerOptions options;
    options.target = conninfo_;
    options.hostName = name;
    options.clock = clock_.clock();
    options.leaseSeconds = leaseSeconds;
    options.heartbeatThread = false;
    // These cases are about the claim's own rules, which decide whenever
    // hosts race (as while one comes or goes): every host claims every job.
    options.shareJobs = false;
    options.version = "1.0.0";
    return Ledger::open(options, access);
  }

  std::string sql(const std::string& query) const {
    return server_->query(database_, query);
  }

  pgtest::PgServer* server_ = nullptr;
  std::string conninfo_;
  std::string database_;
  ManualClock clock_;
};

// Hosts of a fleet started together all find a fresh database: each waits
// for the one that creates the tables and then sees them.
TEST_F(PgLedger, HostsOpeningAFreshDatabaseTogetherAllStart) {
  constexpr int kHosts = 6;
  std::vector<std::string> failures(kHosts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHosts; ++i) {
    threads.emplace_back([this, i, &failures] {
      try {
        host("h" + std::to_string(i));
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::Each(""));
  EXPECT_EQ(sql("SELECT count(*) FROM tickwork_schema"), "1");
}

TEST_F(PgLedger, TwoHostsClaimingTheSameSecondOneWins) {
  const auto a = host("a");
  const auto b = host("b");
  EXPECT_TRUE(a->shared());
  const Claim first = a->claimRun("job", kBaseSecond, kBaseSecond * 1000);
  const Claim second = b->claimRun("job", kBaseSecond, kBaseSecond * 1000 + 3);
  EXPECT_EQ(first.status, ClaimStatus::Claimed) << first.message;
  EXPECT_EQ(second.status, ClaimStatus::Taken) << second.message;
  EXPECT_FALSE(second.shouldRun());
  ASSERT_TRUE(a->finishRun(first.ticket, endedAt(kBaseSecond * 1000 + 9)).ok);
  // Finishing what was refused leaves no row behind.
  EXPECT_TRUE(b->finishRun(second.ticket, endedAt(kBaseSecond * 1000 + 9)).ok);
  EXPECT_EQ(sql("SELECT count(*) FROM tickwork_runs"), "1");
  // The next second goes to whoever asks first.
  EXPECT_EQ(
      b->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000).status,
      ClaimStatus::Claimed);
  const std::vector<RunRecord> runs = a->lastRuns("job", 10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].host, "b");
  EXPECT_EQ(runs[0].outcome, RunOutcome::Running);
  EXPECT_EQ(runs[1].host, "a");
  EXPECT_EQ(runs[1].outcome, RunOutcome::Ok);
}

// A pass hands over all its due runs at once; each is judged as if
// claimed alone, in order.
TEST_F(PgLedger, ClaimsOfOnePassAreEachJudgedInOrder) {
  const auto a = host("a");
  const auto b = host("b");
  const std::int64_t ms = kBaseSecond * 1000;
  const std::vector<Claim> first = a->claimRuns({{"j1", kBaseSecond, ms},
                                                 {"j2", kBaseSecond, ms},
                                                 {"j1", kBaseSecond + 1, ms},
                                                 {"j3", kBaseSecond, ms}});
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].status, ClaimStatus::Claimed) << first[0].message;
  EXPECT_EQ(first[1].status, ClaimStatus::Claimed);
  // j1's first run, claimed just before, is still going.
  EXPECT_EQ(first[2].status, ClaimStatus::Overlap) << first[2].message;
  EXPECT_EQ(first[3].status, ClaimStatus::Claimed);
  EXPECT_EQ(first[3].ticket.job, "j3");
  EXPECT_NE(first[0].ticket.id, first[1].ticket.id);

  const std::vector<Claim> second =
      b->claimRuns({{"j2", kBaseSecond, ms}, {"j4", kBaseSecond, ms}});
  EXPECT_EQ(second[0].status, ClaimStatus::Taken);
  EXPECT_EQ(second[1].status, ClaimStatus::Claimed);
  // The finishes of one turn go together too.
  std::vector<FinishedRun> ends;
  for (const Claim& claim : first) {
    if (claim.shouldRun()) ends.push_back({claim.ticket, endedAt(ms + 5)});
  }
  ASSERT_TRUE(a->finishRuns(ends).ok);
  EXPECT_EQ(sql("SELECT count(*) FROM tickwork_runs WHERE outcome = 'ok'"),
            "3");
}

// A large batch is judged as a set, yet each entry gets the answer it would
// get alone: another host's run going, a second already run, one the fleet
// is past, a job asked for twice, and a thousand plain claims beside them.
TEST_F(PgLedger, EveryEntryOfALargeBatchGetsItsOwnAnswer) {
  const auto a = host("a");
  const auto b = host("b");
  const std::int64_t s = kBaseSecond;
  const std::int64_t ms = s * 1000;
  const std::vector<Claim> before =
      b->claimRuns({{"going", s, ms}, {"done", s, ms}, {"past", s + 20, ms}});
  for (const Claim& claim : before) {
    ASSERT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
  }
  ASSERT_TRUE(b->finishRun(before[1].ticket, endedAt(ms + 5)).ok);
  ASSERT_TRUE(b->finishRun(before[2].ticket, endedAt(ms + 5)).ok);

  struct Entry {
    DueRun due;
    ClaimStatus expected;
  };
  std::vector<Entry> entries = {
      {{"going", s + 1, ms}, ClaimStatus::Overlap},
      {{"done", s, ms}, ClaimStatus::Taken},
      {{"past", s, ms}, ClaimStatus::Taken},
      {{"twice", s, ms}, ClaimStatus::Claimed},
      {{"twice", s, ms}, ClaimStatus::Taken},
      {{"twice", s + 1, ms}, ClaimStatus::Overlap},
      {{"done", s + 1, ms}, ClaimStatus::Claimed},
  };
  for (int i = 0; i < 1000; ++i) {
    entries.push_back(
        {{"plain" + std::to_string(i), s, ms}, ClaimStatus::Claimed});
  }
  std::vector<DueRun> due;
  for (const Entry& entry : entries) due.push_back(entry.due);
  const std::vector<Claim> claims = a->claimRuns(due);
  ASSERT_EQ(claims.size(), entries.size());
  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(testing::Message() << entries[i].due.job << " at +"
                                    << entries[i].due.dueSecond - s);
    EXPECT_EQ(claims[i].status, entries[i].expected) << claims[i].message;
    EXPECT_EQ(claims[i].ticket.job, entries[i].due.job);
    if (claims[i].shouldRun()) ids.insert(claims[i].ticket.id);
  }
  EXPECT_EQ(ids.size(), 1002u);
  EXPECT_EQ(sql("SELECT count(*) FROM tickwork_runs WHERE job LIKE 'plain%' "
                "AND outcome IS NULL AND host = 'a'"),
            "1000");
  // The overlaps hold their seconds as skips.
  EXPECT_EQ(sql("SELECT string_agg(job, ',' ORDER BY job) FROM tickwork_runs "
                "WHERE outcome = 'skipped'"),
            "going,twice");
  EXPECT_EQ(a->jobState("past")->lastDueSecond, s + 20);
}

// Several hosts race over the same due seconds of a few jobs, each running
// what it wins and finishing it at once: no (job, second) ever runs twice.
TEST_F(PgLedger, AThousandRacingClaimsNeverRunASecondTwice) {
  constexpr std::size_t kHosts = 4;
  constexpr int kJobs = 5;
  constexpr int kSeconds = 50;
  std::vector<std::unique_ptr<Ledger>> hosts;
  for (std::size_t h = 0; h < kHosts; ++h)
    hosts.push_back(host("h" + std::to_string(h)));
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> won(kHosts);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t h = 0; h < kHosts; ++h) {
    threads.emplace_back([&, h] {
      for (int s = 0; s < kSeconds; ++s) {
        for (int j = 0; j < kJobs; ++j) {
          const std::string job = "job" + std::to_string(j);
          const Claim claim = hosts[h]->claimRun(job, kBaseSecond + s,
                                                 (kBaseSecond + s) * 1000);
          if (claim.status == ClaimStatus::Unavailable) ++failures;
          if (!claim.shouldRun()) continue;
          won[h].emplace_back(job, kBaseSecond + s);
          if (!hosts[h]->finishRun(claim.ticket, endedAt(1)).ok) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::set<std::pair<std::string, std::int64_t>> ran;
  std::size_t total = 0;
  for (const auto& list : won) {
    total += list.size();
    ran.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, ran.size()) << "a due second ran twice";
  EXPECT_GT(total, 0u);
  // The ledger agrees: one row per (job, second) at most, as many run as
  // were won.
  EXPECT_EQ(sql("SELECT count(*) - count(DISTINCT (job, due)) FROM "
                "tickwork_runs"),
            "0");
  EXPECT_EQ(sql("SELECT count(*) FROM tickwork_runs WHERE outcome = 'ok'"),
            std::to_string(total));
}

// Three hosts, one clock 2 s ahead and one 1 s behind, run a job due every
// second and a job due every 2 s that takes 5 s, for two virtual minutes;
// the host ahead dies at 40 s and comes back at 60 s. From what they were
// granted and from the ledger: no due second ran twice, the slow job never
// ran twice at once, and every second of the fast job has its row.
TEST_F(PgLedger, AFleetWithSkewedClocksAndADeathRunsEachSecondOnce) {
  struct Host {
    std::string name;
    std::int64_t skewMs;
    std::unique_ptr<Ledger> ledger;
    std::int64_t lastSecond = 0;
    // Claimed runs not finished yet, with the true time they end at.
    std::vector<std::pair<RunTicket, std::int64_t>> running;
  };
  const auto trueMs =
      std::make_shared<std::atomic<std::int64_t>>(kBaseSecond * 1000);
  const auto open = [&](Host& host) {
    LedgerOptions options;
    options.target = conninfo_;
    options.hostName = host.name;
    options.heartbeatThread = false;
    // Every host races for every second: the claim's rules alone decide.
    options.shareJobs = false;
    options.clock = [trueMs, skew = host.skewMs] { return *trueMs + skew; };
    host.ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    host.lastSecond = (*trueMs + host.skewMs) / 1000;
    host.running.clear();
  };
  std::vector<Host> hosts(3);
  const std::pair<const char*, std::int64_t> clocks[] = {
      {"ahead", 2000}, {"even", 0}, {"behind", -1000}};
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    hosts[h].name = clocks[h].first;
    hosts[h].skewMs = clocks[h].second;
    open(hosts[h]);
  }

  std::map<std::pair<std::string, std::int64_t>, std::string> granted;
  // True start and end of every slow run, the dead host's ending at its
  // death.
  std::vector<std::pair<std::int64_t, std::int64_t>> slowRuns;
  std::mt19937 random(17);
  for (int t = 1; t <= 120; ++t) {
    *trueMs = (kBaseSecond + t) * 1000;
    if (t == 40) {
      // Dies: no finish, no heartbeat, its rows left as they are.
      for (const auto& [ticket, end] : hosts[0].running) {
        if (ticket.job == "slow") slowRuns.back().second = *trueMs;
      }
      hosts[0].ledger.reset();
      hosts[0].running.clear();
    }
    if (t == 60) open(hosts[0]);
    std::vector<std::size_t> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    for (const std::size_t h : order) {
      Host& host = hosts[h];
      if (!host.ledger) continue;
      std::vector<FinishedRun> ended;
      std::erase_if(host.running, [&](const auto& run) {
        if (run.second > *trueMs) return false;
        ended.push_back({run.first, endedAt(run.second + host.skewMs)});
        return true;
      });
      if (!ended.empty()) {
        ASSERT_TRUE(host.ledger->finishRuns(ended).ok);
      }
      const std::int64_t now = *trueMs + host.skewMs;
      const std::int64_t second = now / 1000;
      if (second == host.lastSecond) continue;
      host.lastSecond = second;
      std::vector<DueRun> due{{"fast", second, now}};
      if (second % 2 == 0) due.push_back({"slow", second, now});
      for (const Claim& claim : host.ledger->claimRuns(due)) {
        ASSERT_NE(claim.status, ClaimStatus::Unavailable) << claim.message;
        if (!claim.shouldRun()) continue;
        const auto key =
            std::make_pair(claim.ticket.job, claim.ticket.dueSecond);
        EXPECT_TRUE(granted.emplace(key, host.name).second)
            << key.first << " at " << key.second << " ran on " << granted[key]
            << " and " << host.name;
        const std::int64_t length = claim.ticket.job == "slow" ? 5000 : 300;
        host.running.emplace_back(claim.ticket, *trueMs + length);
        if (claim.ticket.job == "slow") {
          slowRuns.emplace_back(*trueMs, *trueMs + length);
        }
      }
      if (t % 5 == 0) {
        ASSERT_TRUE(host.ledger->heartbeat().ok);
      }
    }
  }
  std::sort(slowRuns.begin(), slowRuns.end());
  ASSERT_GT(slowRuns.size(), 5u);
  for (std::size_t i = 1; i < slowRuns.size(); ++i) {
    EXPECT_GE(slowRuns[i].first, slowRuns[i - 1].second)
        << "two slow runs at once at " << slowRuns[i].first;
  }
  // Every second of the fast job ran, was skipped or was lost, once.
  EXPECT_EQ(sql("SELECT count(DISTINCT due) FROM tickwork_runs WHERE "
                "job = 'fast' AND due BETWEEN " +
                std::to_string(kBaseSecond + 5) + " AND " +
                std::to_string(kBaseSecond + 115)),
            "111");
  // The dead host's runs were lost, not run again.
  EXPECT_NE(sql("SELECT count(*) FROM tickwork_runs WHERE outcome = 'lost'"),
            "0");
  // The host ahead wins while it lives, the one in time after it died.
  std::map<std::string, int> share;
  for (const auto& [key, name] : granted) ++share[name];
  EXPECT_GT(share["ahead"], 0);
  EXPECT_GT(share["even"], 0);
}

// Each job has one owner among the live hosts, whatever their clocks: the
// others leave it alone. A host that goes hands on only its own share, at
// its next claims, and one that comes takes only a share of its own.
TEST_F(PgLedger, EachJobGoesToOneLiveHostAndOnlyAGoneHostsShareMoves) {
  constexpr int kJobs = 600;
  const auto open = [&](const std::string& name, std::int64_t skewMs) {
    LedgerOptions options;
    options.target = conninfo_;
    options.hostName = name;
    options.heartbeatThread = false;
    options.clock = [skewMs] { return systemMillis() + skewMs; };
    return Ledger::open(options, Ledger::Access::ReadWrite);
  };
  std::map<std::string, std::unique_ptr<Ledger>> hosts;
  hosts["ahead"] = open("ahead", 2000);
  hosts["even"] = open("even", 0);
  hosts["behind"] = open("behind", -1000);
  // A host is given jobs once it claims: each claims once first.
  for (const auto& [name, ledger] : hosts) {
    ASSERT_NE(ledger->claimRun("warm-up " + name, kBaseSecond, 0).status,
              ClaimStatus::Unavailable);
  }
  // Every host asks for every job's second; returns job -> the host that
  // got it.
  std::int64_t second = kBaseSecond;
  const auto pass = [&] {
    ++second;
    // Owners are chosen among hosts the server heard from lately.
    for (const auto& [name, ledger] : hosts)
      EXPECT_TRUE(ledger->heartbeat().ok);
    std::map<std::string, std::string> owners;
    for (const auto& [name, ledger] : hosts) {
      std::vector<DueRun> due;
      for (int j = 0; j < kJobs; ++j) {
        due.push_back({"job" + std::to_string(j), second, second * 1000});
      }
      for (const Claim& claim : ledger->claimRuns(due)) {
        EXPECT_NE(claim.status, ClaimStatus::Unavailable) << claim.message;
        if (!claim.shouldRun()) continue;
        EXPECT_TRUE(owners.emplace(claim.ticket.job, name).second)
            << claim.ticket.job << " granted twice";
        std::vector<FinishedRun> end{{claim.ticket, endedAt(second * 1000)}};
        ledger->finishRuns(end);
      }
    }
    EXPECT_EQ(owners.size(), static_cast<std::size_t>(kJobs));
    return owners;
  };
  const auto shares = [](const std::map<std::string, std::string>& owners) {
    std::map<std::string, int> count;
    for (const auto& [job, host] : owners) ++count[host];
    return count;
  };
  const std::map<std::string, std::string> three = pass();
  for (const auto& [host, n] : shares(three)) {
    SCOPED_TRACE(host);
    EXPECT_NEAR(n, kJobs / 3, kJobs / 3 / 5);  // within 20 % of a third
  }
  EXPECT_EQ(pass(), three);  // stable from pass to pass

  // "even" closes; its session ends with it.
  hosts.erase("even");
  const std::map<std::string, std::string> two = pass();
  for (const auto& [job, host] : three) {
    if (host != "even") {
      EXPECT_EQ(two.at(job), host) << job;
    }
  }
  // Back as a new host: it takes a share again, from both others, once it
  // claims.
  hosts["even"] = open("even", 0);
  hosts["even"]->claimRun("warm-up again", kBaseSecond, 0);
  const std::map<std::string, std::string> again = pass();
  int moved = 0;
  for (const auto& [job, host] : again) {
    if (host != two.at(job)) {
      EXPECT_EQ(host, "even") << job;
      ++moved;
    }
  }
  EXPECT_NEAR(moved, kJobs / 3, kJobs / 3 / 5);
}

TEST_F(PgLedger, ADueTimeWhileTheJobRunsOnAnotherHostIsSkipped) {
  const auto a = host("a");
  const auto b = host("b");
  const Claim running = a->claimRun("slow", kBaseSecond, kBaseSecond * 1000);
  ASSERT_EQ(running.status, ClaimStatus::Claimed);
  clock_.advanceSeconds(2);
  const Claim overlap =
      b->claimRun("slow", kBaseSecond + 2, (kBaseSecond + 2) * 1000);
  EXPECT_EQ(overlap.status, ClaimStatus::Overlap) << overlap.message;
  EXPECT_FALSE(overlap.shouldRun());
  // The skip holds its second: a host that comes late does not run it.
  EXPECT_EQ(
      a->claimRun("slow", kBaseSecond + 2, (kBaseSecond + 2) * 1000).status,
      ClaimStatus::Taken);
  // Another job is not held up.
  EXPECT_EQ(
      b->claimRun("other", kBaseSecond + 2, (kBaseSecond + 2) * 1000).status,
      ClaimStatus::Claimed);

  ASSERT_TRUE(
      a->finishRun(running.ticket, endedAt((kBaseSecond + 3) * 1000)).ok);
  const Claim after =
      b->claimRun("slow", kBaseSecond + 4, (kBaseSecond + 4) * 1000);
  EXPECT_EQ(after.status, ClaimStatus::Claimed) << after.message;

  const std::vector<RunRecord> runs = b->lastRuns("slow", 10);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Skipped);
  EXPECT_EQ(runs[1].host, "b");
  EXPECT_EQ(runs[1].dueSecond, kBaseSecond + 2);
  // A manual run counts as the job's run too.
  b->finishRun(after.ticket, endedAt((kBaseSecond + 5) * 1000));
  const Claim manual = a->recordManualRun("slow", (kBaseSecond + 5) * 1000);
  ASSERT_EQ(manual.status, ClaimStatus::Claimed);
  EXPECT_EQ(
      b->claimRun("slow", kBaseSecond + 6, (kBaseSecond + 6) * 1000).status,
      ClaimStatus::Overlap);
}

// The key is the due second, so skewed clocks meet on the same row; a due
// second older than the fleet's latest by more than the window is refused
// even when its row is gone.
TEST_F(PgLedger, TheClaimWindowRefusesSecondsTheFleetIsPast) {
  const auto ahead = host("ahead");
  const auto behind = host("behind");
  struct Step {
    Ledger* host;
    std::int64_t second;
    ClaimStatus expected;
  };
  const Step steps[] = {
      {.host = ahead.get(), .second = 102, .expected = ClaimStatus::Claimed},
      {.host = behind.get(), .second = 100, .expected = ClaimStatus::Claimed},
      {.host = behind.get(), .second = 102, .expected = ClaimStatus::Taken},
      {.host = ahead.get(), .second = 110, .expected = ClaimStatus::Claimed},
      {.host = behind.get(), .second = 105, .expected = ClaimStatus::Claimed},
      {.host = behind.get(), .second = 104, .expected = ClaimStatus::Taken},
      {.host = behind.get(), .second = 90, .expected = ClaimStatus::Taken},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "second " << step.second);
    const Claim claim = step.host->claimRun("tick", kBaseSecond + step.second,
                                            (kBaseSecond + step.second) * 1000);
    EXPECT_EQ(claim.status, step.expected) << claim.message;
    if (claim.shouldRun()) step.host->finishRun(claim.ticket, endedAt(1));
  }
  EXPECT_EQ(behind->jobState("tick")->lastDueSecond, kBaseSecond + 110);
}

TEST_F(PgLedger, AHostIsToldWhenAnotherDefinesAJobDifferently) {
  const auto a = host("a");
  const auto b = host("b");
  const JobDefinition mine{"report", "0 0 6 * * *", "report.lua", 60.0};
  const JobNote first = a->noteJob(mine, kBaseSecond * 1000);
  ASSERT_TRUE(first.result.ok) << first.result.message;
  EXPECT_FALSE(first.before.seen);
  EXPECT_FALSE(first.before.otherDefinition);
  // The same definition again: nothing to say.
  EXPECT_FALSE(b->noteJob(mine, kBaseSecond * 1000).before.otherDefinition);

  struct Case {
    const char* what;
    JobDefinition theirs;
  };
  const Case cases[] = {
      {"cron", {"report", "0 0 7 * * *", "report.lua", 60.0}},
      {"script", {"report", "0 0 7 * * *", "other.lua", 60.0}},
      {"timeout", {"report", "0 0 7 * * *", "other.lua", 0.0}},
  };
  JobDefinition previous = mine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JobNote note = b->noteJob(c.theirs, kBaseSecond * 1000);
    ASSERT_TRUE(note.before.otherDefinition);
    EXPECT_EQ(*note.before.otherDefinition, previous);
    EXPECT_TRUE(note.before.seen);
    previous = c.theirs;
  }
}

// A host that hangs with its session open: its run stays running while its
// lease holds, is marked lost once the lease has passed, and is never run
// again.
TEST_F(PgLedger, RunsOfAHostSilentPastTheLeaseAreLost) {
  const auto hung = host("hung");
  ASSERT_EQ(hung->claimRun("job", kBaseSecond, kBaseSecond * 1000).status,
            ClaimStatus::Claimed);

  const auto alive = host("alive");
  clock_.advanceSeconds(20);
  EXPECT_EQ(alive->claimRun("job", kBaseSecond + 20, (kBaseSecond + 20) * 1000)
                .status,
            ClaimStatus::Overlap);
  ASSERT_TRUE(alive->heartbeat().ok);
  EXPECT_EQ(alive->lastRuns("job", 10).back().outcome, RunOutcome::Running);

  clock_.advanceSeconds(11);
  ASSERT_TRUE(alive->heartbeat().ok);
  EXPECT_EQ(sql("SELECT outcome FROM tickwork_runs WHERE host = 'hung'"),
            "lost");
  EXPECT_EQ(alive->lastRuns("job", 10).back().outcome, RunOutcome::Lost);
  EXPECT_EQ(alive->claimRun("job", kBaseSecond + 31, (kBaseSecond + 31) * 1000)
                .status,
            ClaimStatus::Claimed);
  EXPECT_EQ(
      alive->claimRun("job", kBaseSecond, kBaseSecond * 1000 + 31000).status,
      ClaimStatus::Taken);

  // One that ends cleanly says so, and is not taken for one that hung.
  host("gone").reset();

  const std::vector<HostRecord> hosts = alive->hosts();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].host, "alive");
  EXPECT_EQ(hosts[0].state, HostState::Live);
  EXPECT_EQ(hosts[0].running, 0);  // as of its last heartbeat
  EXPECT_EQ(hosts[0].version, "1.0.0");
  EXPECT_EQ(hosts[1].host, "gone");
  EXPECT_EQ(hosts[1].state, HostState::Stopped);
  EXPECT_EQ(hosts[2].host, "hung");
  EXPECT_EQ(hosts[2].state, HostState::Lapsed);
  EXPECT_EQ(hosts[2].running, 0);
}

// A killed host's session ends with it: the fleet knows at once, well
// inside the lease. Its open run is lost, never run again, and the job's
// next due second runs on a live host at the first claim.
TEST_F(PgLedger, AHostWhoseSessionEndedIsGoneAtOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No destructors: the process just stops, as under SIGKILL.
    const auto dying = host("dying").release();
    const Claim claim = dying->claimRun("job", kBaseSecond, kBaseSecond * 1000);
    _exit(claim.status == ClaimStatus::Claimed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  // The server ends the session when it reads the closed socket: a matter
  // of milliseconds, waited for here by its state, not by a clock.
  const std::string backend =
      sql("SELECT backend_pid FROM tickwork_hosts WHERE host = 'dying'");
  ASSERT_FALSE(backend.empty());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend) !=
             "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const auto alive = host("alive");
  clock_.advanceSeconds(1);
  const Claim next =
      alive->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000);
  EXPECT_EQ(next.status, ClaimStatus::Claimed) << next.message;
  EXPECT_EQ(sql("SELECT outcome FROM tickwork_runs WHERE host = 'dying'"),
            "lost");
  EXPECT_EQ(
      alive->claimRun("job", kBaseSecond, kBaseSecond * 1000 + 1000).status,
      ClaimStatus::Taken);
  // Runs of other jobs the dead host held go by its heartbeat, also at once.
  const std::vector<HostRecord> hosts = alive->hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].host, "dying");
  EXPECT_EQ(hosts[1].state, HostState::Lost);
  EXPECT_EQ(hosts[1].pid, child);
}

// A host whose session is cut while its job runs (a network blip, an
// administrator ending the session) is taken for gone until it reconnects:
// the one moment two runs of a job can overlap. Once back, it records its
// new session and its run holds the job again. A server restart ends every
// session at once and so proves no host gone: the lease alone decides.
TEST_F(PgLedger, AHostBackFromABlipHoldsItsRunningJobAgain) {
  const auto blip = host("blip");
  const auto other = host("other");
  const Claim running = blip->claimRun("job", kBaseSecond, kBaseSecond * 1000);
  ASSERT_EQ(running.status, ClaimStatus::Claimed);

  server_->stop();
  server_->start();
  clock_.advanceSeconds(1);
  EXPECT_EQ(
      other->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000).status,
      ClaimStatus::Overlap);

  // A new session, then its end alone (waited for by the server call); the
  // other host claims first.
  ASSERT_TRUE(blip->heartbeat().ok);
  sql("SELECT pg_terminate_backend(backend_pid, 10000) FROM tickwork_hosts "
      "WHERE host = 'blip'");
  clock_.advanceSeconds(1);
  const Claim during =
      other->claimRun("job", kBaseSecond + 2, (kBaseSecond + 2) * 1000);
  EXPECT_EQ(during.status, ClaimStatus::Claimed) << during.message;
  EXPECT_EQ(sql("SELECT outcome FROM tickwork_runs WHERE host = 'blip'"),
            "lost");
  ASSERT_TRUE(other->finishRun(during.ticket, endedAt(1)).ok);

  // Back: its run shows as running and keeps the job from starting again.
  ASSERT_TRUE(blip->heartbeat().ok);
  EXPECT_EQ(blip->lastRuns("job", 10).back().outcome, RunOutcome::Running);
  clock_.advanceSeconds(1);
  EXPECT_EQ(
      other->claimRun("job", kBaseSecond + 3, (kBaseSecond + 3) * 1000).status,
      ClaimStatus::Overlap);
  ASSERT_TRUE(
      blip->finishRun(running.ticket, endedAt((kBaseSecond + 3) * 1000)).ok);
  EXPECT_EQ(blip->lastRuns("job", 10).back().outcome, RunOutcome::Ok);
}

// A host that closes with runs still open will never finish them: they
// are lost at once, without waiting for the lease.
TEST_F(PgLedger, ClosingMarksTheRunsStillOpenLost) {
  {
    LedgerOptions options;
    options.target = conninfo_;
    options.hostName = "closing";
    options.clock = clock_.clock();
    // The real heartbeat thread, which must stop with the ledger.
    options.heartbeatThread = true;
    const auto closing = Ledger::open(options, Ledger::Access::ReadWrite);
    const Claim open =
        closing->claimRun("job", kBaseSecond, kBaseSecond * 1000);
    const Claim done =
        closing->claimRun("other", kBaseSecond, kBaseSecond * 1000);
    ASSERT_TRUE(open.shouldRun() && done.shouldRun());
    closing->finishRun(done.ticket, endedAt(kBaseSecond * 1000 + 1));
    ASSERT_TRUE(closing->heartbeat().ok);
    EXPECT_EQ(sql("SELECT running FROM tickwork_hosts"), "1");
  }
  EXPECT_EQ(sql("SELECT outcome FROM tickwork_runs WHERE job = 'job'"), "lost");
  EXPECT_EQ(sql("SELECT outcome FROM tickwork_runs WHERE job = 'other'"), "ok");
  EXPECT_EQ(sql("SELECT running FROM tickwork_hosts"), "0");
}

TEST_F(PgLedger, ReconnectsAfterTheServerComesBack) {
  const auto a = host("a");
  const Claim before = a->claimRun("job", kBaseSecond, kBaseSecond * 1000);
  ASSERT_EQ(before.status, ClaimStatus::Claimed);

  server_->stop();
  const Claim down =
      a->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000);
  EXPECT_EQ(down.status, ClaimStatus::Unavailable);
  EXPECT_FALSE(down.shouldRun());
  EXPECT_EQ(down.message.rfind("cannot claim: ", 0), 0u) << down.message;
  // The end of a run that could not be written is kept for later.
  EXPECT_FALSE(a->finishRun(before.ticket, endedAt(kBaseSecond * 1000 + 5)).ok);
  EXPECT_FALSE(a->heartbeat().ok);
  server_->start();

  // Within the backoff nothing is tried; after it, the claim goes through
  // and the kept end is written first.
  EXPECT_EQ(
      a->claimRun("job", kBaseSecond + 2, (kBaseSecond + 2) * 1000).status,
      ClaimStatus::Unavailable);
  clock_.advanceSeconds(31);
  const Claim back =
      a->claimRun("job", kBaseSecond + 3, (kBaseSecond + 3) * 1000);
  EXPECT_EQ(back.status, ClaimStatus::Claimed) << back.message;
  const std::vector<RunRecord> runs = a->lastRuns("job", 10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Ok);
  EXPECT_EQ(runs[1].endMs, kBaseSecond * 1000 + 5);

  // A restart while connected costs no claim: the broken connection is
  // opened again at once.
  a->finishRun(back.ticket, endedAt(1));
  server_->stop();
  server_->start();
  EXPECT_EQ(
      a->claimRun("job", kBaseSecond + 4, (kBaseSecond + 4) * 1000).status,
      ClaimStatus::Claimed);
}

// With its heartbeat thread, a host never connects inside a claim: the
// thread does it, and claims go through again once it has.
TEST_F(PgLedger, TheHeartbeatThreadReconnects) {
  LedgerOptions options;
  options.target = conninfo_;
  options.hostName = "threaded";
  options.leaseSeconds = 0.3;  // a beat every 100 ms
  const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
  std::int64_t second = kBaseSecond;
  const auto claim = [&] {
    ++second;
    const Claim result = ledger->claimRun("job", second, second * 1000);
    if (result.shouldRun()) ledger->finishRun(result.ticket, endedAt(1));
    return result;
  };
  ASSERT_EQ(claim().status, ClaimStatus::Claimed);
  server_->stop();
  const Claim down = claim();
  EXPECT_EQ(down.status, ClaimStatus::Unavailable);
  EXPECT_EQ(down.message.rfind("cannot claim: ", 0), 0u) << down.message;
  server_->start();
  // Backoff starts at half a second and doubles; the deadline only guards
  // against a hang.
  ClaimStatus status = ClaimStatus::Unavailable;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status == ClaimStatus::Unavailable &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = claim().status;
  }
  EXPECT_EQ(status, ClaimStatus::Claimed);
}

// A fleet's database from before hosts recorded their sessions: the first
// host of this build brings it up to date, and hosts that recorded no
// session (still running the old build) go by their lease alone.
TEST_F(PgLedger, BringsAVersionOneDatabaseUpToDate) {
  const auto old = host("old");
  ASSERT_EQ(old->claimRun("job", kBaseSecond, kBaseSecond * 1000).status,
            ClaimStatus::Claimed);
  sql("DROP FUNCTION tickwork_claim_batch; "
      "ALTER TABLE tickwork_hosts DROP COLUMN beat_at, DROP COLUMN "
      "claims_from; "
      "ALTER TABLE tickwork_runs DROP COLUMN attempt; "
      "CREATE UNIQUE INDEX tickwork_runs_claim ON tickwork_runs (job, due) "
      "WHERE NOT manual; "
      "DROP FUNCTION tickwork_host_live; ALTER TABLE tickwork_hosts "
      "DROP COLUMN backend_pid, DROP COLUMN backend_start, "
      "DROP COLUMN stopped_ms; "
      "UPDATE tickwork_schema SET version = 1");
  const auto fresh = host("fresh");
  EXPECT_EQ(sql("SELECT version FROM tickwork_schema"),
            std::to_string(pgledger::kSchemaVersion));
  EXPECT_EQ(sql("SELECT backend_pid IS NOT NULL FROM tickwork_hosts WHERE "
                "host = 'fresh'"),
            "t");
  clock_.advanceSeconds(1);
  EXPECT_EQ(
      fresh->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000).status,
      ClaimStatus::Overlap);
}

TEST_F(PgLedger, RefusesANewerSchemaAndEmptyDatabasesForReading) {
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { host("reader", Ledger::Access::ReadOnly); },
      "Cannot open ledger '" + conninfo_ +
          "': nothing has been recorded in it yet");
  host("a");
  const std::string current = std::to_string(pgledger::kSchemaVersion);
  const std::string newer = std::to_string(pgledger::kSchemaVersion + 1);
  EXPECT_EQ(sql("SELECT version FROM tickwork_schema"), current);
  host("reader", Ledger::Access::ReadOnly);
  sql("UPDATE tickwork_schema SET version = " + newer);
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { host("a"); },
      "Cannot open ledger '" + conninfo_ + "': its schema version " + newer +
          " is newer than this tickwork understands (" + current + ")");
}

struct RedactCase {
  const char* target;
  const char* shown;
  const char* password;  // as libpq would quote it, decoded
};

constexpr RedactCase kRedactCases[] = {
    {.target = "postgresql://app:s3cret-Pw@db.example/tick",
     .shown = "postgresql://app:***@db.example/tick",
     .password = "s3cret-Pw"},
    {.target = "postgres://app:s3cret%2DPw@db/tick?sslmode=require",
     .shown = "postgres://app:***@db/tick?sslmode=require",
     .password = "s3cret-Pw"},
    {.target = "postgresql://app@db/tick?password=s3cret-Pw&connect_timeout=3",
     .shown = "postgresql://app@db/tick?password=***&connect_timeout=3",
     .password = "s3cret-Pw"},
    {.target = "postgresql://db:5432/tick?application_name=a@b",
     .shown = "postgresql://db:5432/tick?application_name=a@b",
     .password = ""},
    {.target = "postgresql://a?b@db/tick?password=s3cret-Pw",
     .shown = "postgresql://a?b@db/tick?password=***",
     .password = "s3cret-Pw"},
    {.target = "postgresql://app:s3cret/Pw@db/tick",
     .shown = "postgresql://***@db/tick",
     .password = "s3cret"},
    {.target = "host=db password=s3cret-Pw dbname=tick",
     .shown = "host=db password=*** dbname=tick",
     .password = "s3cret-Pw"},
    {.target = "host=db password = 's3cret-Pw \\' it' user=app",
     .shown = "host=db password = *** user=app",
     .password = "s3cret-Pw ' it"},
    {.target = "sslpassword=s3cret-Pw host=db",
     .shown = "sslpassword=*** host=db",
     .password = "s3cret-Pw"},
    {.target = "dbname='postgresql://app:s3cret-Pw@db/tick' connect_timeout=2",
     .shown = "dbname='postgresql://app:***@db/tick' connect_timeout=2",
     .password = "s3cret-Pw"},
};

TEST(PgConnectionString, ShowsNoPassword) {
  for (const RedactCase& c : kRedactCases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(conninfo::isConnectionString(c.target));
    EXPECT_EQ(conninfo::redact(c.target), c.shown);
    const std::string text =
        std::string("failed: \"") + c.target + "\" near \"" + c.password + "\"";
    const std::string scrubbed = conninfo::scrub(text, c.target);
    if (*c.password != '\0') {
      EXPECT_EQ(scrubbed.find(c.password), std::string::npos) << scrubbed;
    }
    EXPECT_NE(scrubbed.find(c.shown), std::string::npos) << scrubbed;
  }
  for (const char* path : {"tickwork.db", "./host=x.db", "/var/lib/t.db",
                           "data/ledger.db", "=x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(conninfo::isConnectionString(path));
  }
}

// Connection strings that fail in every way libpq knows: the password is in
// no message.
TEST(PgConnectionString, NoErrorQuotesThePassword) {
  const std::string missing = "/nonexistent/tickwork-socket";
  const std::string targets[] = {
      "postgresql://app:" + std::string(kSecret) + "@/tick?host=" + missing,
      "host=" + missing + " user=app password=" + kSecret + " dbname=tick",
      "host=" + missing + " password=" + kSecret + " bogus=1",
      "postgresql://app:" + std::string(kSecret) + "@localhost:notaport/tick",
      "postgresql://app:" + std::string(kSecret) + "@host/tick?bogus=1",
      "password='" + std::string(kSecret) + " host=" + missing,
      "postgresql://app:s3cret/Pw@" + missing + "/tick",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(conninfo::redact(target));
    LedgerOptions options;
    options.target = target;
    options.heartbeatThread = false;
    try {
      Ledger::open(options, Ledger::Access::ReadWrite);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Cannot open ledger '", 0), 0u) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
  }
}

TEST_F(PgLedger, HistoryAndHostsModesReadTheFleet) {
  const auto a = host("alpha");
  const Claim claim = a->claimRun("job", kBaseSecond, kBaseSecond * 1000);
  a->finishRun(claim.ticket, {.endMs = kBaseSecond * 1000 + 1500,
                              .outcome = RunOutcome::Failed,
                              .durationSeconds = 1.5,
                              .error = "it broke"});
  const testutil::TempDir cwd;
  testutil::RunOptions run;
  run.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
  run.cwd = cwd.path();
  // A password the server ignores (trust), so it must not show anywhere.
  const std::string target = conninfo_ + " password=" + kSecret;
  const testutil::RunResult history =
      testutil::runTickwork({"--history", "--ledger", target}, run);
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find("it broke"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("alpha"), std::string::npos);
  const testutil::RunResult hosts =
      testutil::runTickwork({"--hosts", "--ledger", target}, run);
  EXPECT_EQ(hosts.status, 0) << hosts.err;
  EXPECT_NE(hosts.out.find("alpha"), std::string::npos) << hosts.out;
  const testutil::RunResult json =
      testutil::runTickwork({"--hosts", "--json", "--ledger", target}, run);
  EXPECT_EQ(json.out.rfind("{", 0), 0u) << json.out;
  for (const testutil::RunResult* result : {&history, &hosts, &json}) {
    EXPECT_EQ(result->out.find(kSecret), std::string::npos);
    EXPECT_EQ(result->err.find(kSecret), std::string::npos);
  }
}

}  // namespace
