/*
 * Checks how cron jobs are read from JSON, scheduled, kept in a list and written back. A single
 * entry goes through Job::fromJson, which either yields a Job or throws with the message for its
 * first fault; CronJobs does the same for a whole file, skips bad entries with a warning and
 * schedules the enabled rest. The store tests share a fixture with a fixed time zone, a fixed
 * "now" in 2030, a temporary folder and a captured log, so due times and log lines can be compared
 * exactly. A load must come before the tests look jobs up, and a second load on the same store is
 * a reload that carries run state over for unchanged jobs.
 */
#include "jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger.h"
#include "test_util.h"
#include "time_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::LogCapture;
using testutil::TempDir;

// Six fields with the seconds first, so the next run from any instant t is t + 1.
constexpr const char* kEverySecond = "* * * * * *";

// Builds the job through fromJson, so its cron text is checked and parsed as for a real entry.
// fromJson leaves nextRun at 0, which is why the wanted value is set afterwards; nothing is
// scheduled here.
Job makeJob(const std::string& name, const std::string& cron,
            const fs::path& script, std::time_t nextRun) {
  Job job = Job::fromJson(
      json{{"name", name}, {"cron", cron}, {"script", script.string()}});
  job.nextRun = nextRun;
  return job;
}

// Keeps the order of the store and any repeated names, so tests can compare positions as well as
// contents.
std::vector<std::string> namesOf(const CronJobs& store) {
  std::vector<std::string> names;
  for (const Job& job : store.jobs()) names.push_back(job.name);
  return names;
}

// --- Job ------------------------------------------------------------------

// A name goes into every line and row of its job: past 200 bytes the entry
// is refused, without quoting the name.
TEST(JobFromJson, NamesAreAtMost200Bytes) {
  // The limit is inclusive: 200 bytes pass and 201 do not. The last row, 10 << 20 = 10485760
  // bytes, shows that the message stays short however long the name is, because it gives the size
  // and not the text.
  const struct {
    std::size_t bytes;
    const char* error;
  } cases[] = {
      {200, nullptr},
      {201, "Job 'name' must be at most 200 bytes, not 201"},
      {10 << 20, "Job 'name' must be at most 200 bytes, not 10485760"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const json entry{{"name", std::string(c.bytes, 'n')},
                     {"cron", kEverySecond},
                     {"script", "a.lua"}};
    if (c.error == nullptr) {
      EXPECT_EQ(Job::fromJson(entry).name.size(), c.bytes);
    } else {
      testutil::expectThrowMessage<std::invalid_argument>(
          [&] { Job::fromJson(entry); }, c.error);
    }
  }
}

// One JSON entry and what fromJson makes of it. The enabled flag is compared for accepted entries
// only, and its default lets the other rows leave it out.
struct EntryCase {
  const char* entry;
  const char* error;  // nullptr: the entry is accepted
  bool enabled = true;
};

// The order of the rows follows the order of the checks: where an entry has
// several faults, the first check decides the message.
const EntryCase kEntryCases[] = {
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua"})", nullptr},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "enabled": false})",
     nullptr, false},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "enabled": true, "Name": 1, "extra": null})",
     nullptr},
    {R"({"name": "  ", "cron": "* * * * * *", "script": "a.lua"})", nullptr},
    {"[]", "Job entry must be a JSON object"},
    {R"("a")", "Job entry must be a JSON object"},
    {"5", "Job entry must be a JSON object"},
    {"null", "Job entry must be a JSON object"},
    {"{}", "Job is missing a 'name' string"},
    {R"({"name": 7, "cron": "* * * * * *", "script": "a.lua"})",
     "Job is missing a 'name' string"},
    {R"({"Name": "a", "cron": "* * * * * *", "script": "a.lua"})",
     "Job is missing a 'name' string"},
    {R"({"name": "", "cron": "* * * * * *", "script": "a.lua"})",
     "Job 'name' must not be empty"},
    {R"({"name": "a", "script": "a.lua"})",
     "Job 'a' is missing a 'cron' string"},
    {R"({"name": "a", "cron": 5, "script": "a.lua"})",
     "Job 'a' is missing a 'cron' string"},
    {R"({"name": "a", "cron": "* * * * * *"})",
     "Job 'a' is missing a 'script' string"},
    {R"({"name": "a", "cron": "bad", "script": null})",
     "Job 'a' is missing a 'script' string"},
    {R"({"name": "a", "cron": "bad", "script": ""})",
     "Job 'a' has an empty 'script' path"},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "enabled": null})",
     "Job 'a' must have true or false as 'enabled', not null"},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua", "enabled": 0})",
     "Job 'a' must have true or false as 'enabled', not a number"},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "enabled": [true]})",
     "Job 'a' must have true or false as 'enabled', not an array"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "enabled": "true"})",
     "Job 'a' must have true or false as 'enabled', not a string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "timeout": "30"})",
     "Job 'a' must have a number of seconds as 'timeout', not a string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "timeout": null})",
     "Job 'a' must have a number of seconds as 'timeout', not null"},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua", "timeout": 0})",
     "Job 'a' must have a 'timeout' of more than 0 seconds, not 0"},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "timeout": -0.5})",
     "Job 'a' must have a 'timeout' of more than 0 seconds, not -0.5"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "timezone": 1})",
     "Job 'a' must have a zone name as 'timezone', not a number"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "timezone": "Mars/Olympus"})",
     "Job 'a' has an unknown time zone 'Mars/Olympus'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "timezone": ""})",
     "Job 'a' has an unknown time zone ''"},
    // The zone library would open these as files; they are not zone names.
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "timezone": "/usr/share/zoneinfo/UTC"})",
     "Job 'a' has an unknown time zone '/usr/share/zoneinfo/UTC'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "timezone": "../zoneinfo/UTC"})",
     "Job 'a' has an unknown time zone '../zoneinfo/UTC'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "catchUp": 0})",
     "Job 'a' must have a 'catchUp' deadline of more than 0 seconds, not 0"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "catchUp": -5})",
     "Job 'a' must have a 'catchUp' deadline of more than 0 seconds, not -5"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "catchUp": {}})",
     "Job 'a' must have true, false or a number of seconds as 'catchUp', not "
     "an object"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "catchUp": "600"})",
     "Job 'a' must have true, false or a number of seconds as 'catchUp', not "
     "a string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "retry": 3})",
     "Job 'a' must have an object as 'retry', not a number"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"delay": 5}})",
     "Job 'a' must have a 'retry' count of 1 to 100, not none"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 0, "delay": 5}})",
     "Job 'a' must have a 'retry' count of 1 to 100, not 0"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 101, "delay": 5}})",
     "Job 'a' must have a 'retry' count of 1 to 100, not 101"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 2.5, "delay": 5}})",
     "Job 'a' must have a 'retry' count of 1 to 100, not 2.5"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3}})",
     "Job 'a' must have a 'retry' delay of more than 0 seconds, not none"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3, "delay": 0}})",
     "Job 'a' must have a 'retry' delay of more than 0 seconds, not 0"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3, "delay": "5"}})",
     "Job 'a' must have a 'retry' delay of more than 0 seconds, not a "
     "string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3, "delay": 5, "backoff": 0.5}})",
     "Job 'a' must have a 'retry' backoff of at least 1, not 0.5"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3, "delay": 5, "backof": 2}})",
     "Job 'a' has an unknown 'retry' member 'backof'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "onFailure": 1})",
     "Job 'a' must have a job name as 'onFailure', not a number"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "onFailure": ""})",
     "Job 'a' must have a job name as 'onFailure', not an empty string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "env": ["A=1"]})",
     "Job 'a' must have an object of strings as 'env', not an array"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "env": "A=1"})",
     "Job 'a' must have an object of strings as 'env', not a string"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "env": {"A": 1}})",
     "Job 'a' must have a string as the value of 'A' in 'env', not a number"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "env": {"A": {"B": "c"}}})",
     "Job 'a' must have a string as the value of 'A' in 'env', not an "
     "object"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "env": {"A=B": "c"}})",
     "Job 'a' has an invalid variable name 'A=B' in 'env'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "env": {"": "c"}})",
     "Job 'a' has an invalid variable name '' in 'env'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "env": {"A": "x\u0000y"}})",
     "Job 'a' has a NUL character in the value of 'A' in 'env'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "cwd": 1})",
     "Job 'a' must have a folder as 'cwd', not a number"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "cwd": ""})",
     "Job 'a' has an empty 'cwd' path"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "cwd": "a\u0000"})",
     "Job 'a' has a NUL character in 'cwd'"},
    {R"({"name": "a", "cron": "bad", "script": "a.lua",
         "retry": {"count": 3, "delay": 5}, "onFailure": "b"})",
     "Job 'a' has an invalid cron expression 'bad': cron expression must "
     "have six or seven fields"},
    {R"({"name": "a", "cron": "", "script": "a.lua"})",
     "Job 'a' has an invalid cron expression '': Invalid empty cron "
     "expression"},
    {R"({"name": "a", "cron": "0 0 12 * *", "script": "a.lua"})",
     "Job 'a' has an invalid cron expression '0 0 12 * *': cron expression "
     "must have six or seven fields"},
    {R"({"name": "a", "cron": "60 * * * * *", "script": "a.lua",
         "enabled": false})",
     "Job 'a' has an invalid cron expression '60 * * * * *': Specified range "
     "exceeds maximum"},
};

// Many rejected rows also carry the cron text "bad". The message they expect is about another
// member, which proves that the cron text is parsed only after the other checks: a null script
// together with "bad" reports the script.
TEST(JobFromJson, MatchesTable) {
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.entry);
    const json value = json::parse(c.entry);
    if (c.error == nullptr) {
      const Job job = Job::fromJson(value);
      // The expected texts are taken from the parsed entry itself, so an accepted row needs
      // nothing beyond its JSON and the enabled flag.
      EXPECT_EQ(job.name, value["name"].get<std::string>());
      EXPECT_EQ(job.cronText, value["cron"].get<std::string>());
      EXPECT_EQ(job.script, fs::path(value["script"].get<std::string>()));
      EXPECT_EQ(job.enabled, c.enabled);
      // Parsing does not schedule. A nextRun of 0 means "no run planned", and a job that has never
      // run starts with lastSuccess true, so it does not look like a failed one.
      EXPECT_EQ(job.nextRun, 0);
      EXPECT_EQ(job.lastRun, 0);
      EXPECT_TRUE(job.lastSuccess);
      EXPECT_EQ(job.lastDuration, 0.0);
    } else {
      testutil::expectThrowMessage<std::invalid_argument>(
          [&] { Job::fromJson(value); }, c.error);
    }
  }
}

// Nothing is trimmed or normalised: the blanks around the name, the blanks before the cron text
// and the "./a/.." in the path all survive, although the cron text still parses.
TEST(JobFromJson, KeepsTextsVerbatim) {
  const Job job = Job::fromJson(json::parse(
      R"({"name": " Backup ", "cron": "  */15 * * * * *", "script": "./a/../b.lua"})"));
  EXPECT_EQ(job.name, " Backup ");
  EXPECT_EQ(job.cronText, "  */15 * * * * *");
  // Compared as a string, because path equality goes by elements and would overlook some
  // differences in spelling, such as a doubled slash.
  EXPECT_EQ(job.script->string(), "./a/../b.lua");
}

TEST(JobToJson, WritesTheFourMembersOnly) {
  Job job = Job::fromJson(json::parse(
      R"({"name": "q\"\\é", "cron": "*/15 * * * * *", "script": "s/h.lua",
          "other": [1, 2]})"));
  // Run state is set here to show that it stays out of the JSON; only the definition is written,
  // and the unknown member "other" is gone too.
  job.nextRun = 100;
  job.lastRun = 50;
  // The library keeps object members sorted by key, which gives the fixed order cron, enabled,
  // name, script. Quotes and backslashes are escaped, while é is written as plain UTF-8.
  EXPECT_EQ(job.toJson().dump(),
            R"({"cron":"*/15 * * * * *","enabled":true,"name":"q\"\\é",)"
            R"("script":"s/h.lua"})");
  job.enabled = false;
  EXPECT_EQ(job.toJson()["enabled"], false);
}

TEST(JobFromJson, ReadsTheOptionalMembers) {
  const Job plain = Job::fromJson(json::parse(
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua"})"));
  // An absent timeout is an empty optional, not 0, which fromJson refuses as a value. An absent
  // time zone reads as an empty string, which an entry cannot give explicitly either.
  EXPECT_EQ(plain.timeout, std::nullopt);
  EXPECT_EQ(plain.timezone, "");
  EXPECT_FALSE(plain.catchUp);

  const Job job = Job::fromJson(json::parse(
      R"({"name": "a", "cron": "0 0 9 * * *", "script": "a.lua",
          "timeout": 2.5, "timezone": "Asia/Tokyo", "catchUp": true})"));
  EXPECT_EQ(job.timeout, 2.5);
  EXPECT_EQ(job.timezone, "Asia/Tokyo");
  EXPECT_TRUE(job.catchUp);
}

// Covers both directions: which members toJson writes, and that what it writes can be read back
// without loss.
TEST(JobToJson, WritesOptionalMembersOnlyWhenSet) {
  struct Case {
    const char* members;  // added to a plain entry
    const char* written;  // what toJson adds to the four members
  };
  // A value equal to the default is left out, as with "catchUp": false, and "Timeout" with a
  // capital is not the timeout member. Whole seconds lose their fraction, so 30.0 is written as
  // 30. A retry without a backoff is written with the default of 1 spelled out. An empty env is
  // still written, because it is not the same as having none.
  const Case cases[] = {
      {"", ""},
      {R"(, "catchUp": false, "Timeout": 5)", ""},
      {R"(, "timeout": 30)", R"(,"timeout":30)"},
      {R"(, "timeout": 30.0)", R"(,"timeout":30)"},
      {R"(, "timeout": 0.25)", R"(,"timeout":0.25)"},
      {R"(, "timezone": "Europe/Berlin", "catchUp": true)",
       R"(,"catchUp":true,"timezone":"Europe/Berlin")"},
      {R"(, "catchUp": 600)", R"(,"catchUp":600)"},
      {R"(, "catchUp": 1.5)", R"(,"catchUp":1.5)"},
      {R"(, "retry": {"delay": 30, "count": 3})",
       R"(,"retry":{"backoff":1,"count":3,"delay":30})"},
      {R"(, "retry": {"count": 1, "delay": 0.5, "backoff": 2.5})",
       R"(,"retry":{"backoff":2.5,"count":1,"delay":0.5})"},
      {R"(, "onFailure": "notify")", R"(,"onFailure":"notify")"},
      {R"(, "env": {"B": "2", "A": "", "PATH": "/opt/bin"}, "cwd": "w/x")",
       R"(,"cwd":"w/x","env":{"A":"","B":"2","PATH":"/opt/bin"})"},
      {R"(, "env": {})", R"(,"env":{})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const Job job = Job::fromJson(json::parse(
        std::string(
            R"({"name": "a", "cron": "* * * * * *", "script": "a.lua")") +
        c.members + "}"));
    // Parsing the expected text and dumping it again puts its members into sorted order, so the
    // rows need not care where an addition lands. Number spelling still counts: 30 and 30.0 dump
    // differently.
    json expected = json::parse(
        std::string(R"({"cron":"* * * * * *","enabled":true,"name":"a",)"
                    R"("script":"a.lua")") +
        c.written + "}");
    EXPECT_EQ(job.toJson().dump(), expected.dump());
    // What is written reads back as the same job.
    const Job again = Job::fromJson(job.toJson());
    EXPECT_EQ(again.timeout, job.timeout);
    EXPECT_EQ(again.timezone, job.timezone);
    EXPECT_EQ(again.catchUp, job.catchUp);
    EXPECT_EQ(again.catchUpDeadline, job.catchUpDeadline);
    EXPECT_EQ(again.retry, job.retry);
    EXPECT_EQ(again.onFailure, job.onFailure);
    // env is a pointer, and null means the entry had no such member. The two must agree on that
    // before the maps can be compared, since an empty map and a null pointer are different
    // definitions.
    EXPECT_EQ(again.env == nullptr, job.env == nullptr);
    if (job.env) {
      EXPECT_EQ(*again.env, *job.env);
    }
    EXPECT_EQ(again.cwd, job.cwd);
  }
}

TEST(RetryPolicy, EachDelayIsTheOneBeforeTimesTheBackoff) {
  // The first delay is the base itself times no more than one factor: here delayAfter(1) is 2, and
  // each later failure doubles it to 4 and 8.
  const RetryPolicy doubling{.delaySeconds = 2, .backoff = 2, .count = 3};
  EXPECT_EQ(doubling.delayAfter(1), 2.0);
  EXPECT_EQ(doubling.delayAfter(2), 4.0);
  EXPECT_EQ(doubling.delayAfter(3), 8.0);
  // With a backoff of 1 the wait does not grow, even at the largest count that an entry may ask
  // for.
  const RetryPolicy flat{.delaySeconds = 30, .backoff = 1, .count = 100};
  EXPECT_EQ(flat.delayAfter(100), 30.0);
  // However large the factor, the wait stays a number a timer can take.
  const RetryPolicy huge{.delaySeconds = 1e300, .backoff = 1e300, .count = 100};
  // The plain product would overflow to infinity, so the result is held at 1e9 seconds.
  EXPECT_EQ(huge.delayAfter(100), 1e9);
}

// A job is due from the very second of nextRun onwards, however late the check comes. A nextRun of
// 0 or below means none is planned, and a disabled job is not due even when its time has long
// passed.
TEST(JobIsDue, MatchesTable) {
  struct Case {
    bool enabled;
    std::time_t nextRun;
    std::time_t now;
    bool due;
  };
  const Case cases[] = {
      {true, 100, 100, true},   {true, 100, 101, true},
      {true, 100, 99, false},   {true, 0, 100, false},
      {true, -1, 100, false},   {false, 100, 100, false},
      {false, 100, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled=" << c.enabled << " nextRun="
                                    << c.nextRun << " now=" << c.now);
    // A default Job is enough here, because isDue looks at the flag and the time and needs no
    // parsed expression.
    Job job;
    job.enabled = c.enabled;
    job.nextRun = c.nextRun;
    EXPECT_EQ(job.isDue(c.now), c.due);
  }
}

TEST(JobScheduleFrom, StoresTheNextOccurrenceOrNone) {
  // Must be in place before localInstant, which turns a local date and time into an instant.
  testutil::ScopedTimeZone zone("UTC0");
  Job job = makeJob("a", "*/15 * * * * *", "a.lua", 0);
  const std::time_t from = testutil::localInstant(2030, 5, 1, 12, 0, 7);
  // From 12:00:07 the next multiple of 15 seconds is 12:00:15, which is 8 s later. The value is
  // both returned and stored.
  EXPECT_EQ(job.scheduleFrom(from), from + 8);
  EXPECT_EQ(job.nextRun, from + 8);

  // The seventh field is the year, so this text has no occurrence after 2000. scheduleFrom only
  // reports that with a value of 0 or less and leaves the job enabled; switching it off is left to
  // CronJobs::scheduleJob, tested further down.
  Job past = makeJob("b", "0 0 0 1 1 * 2000", "b.lua", 5);
  EXPECT_LE(past.scheduleFrom(from), 0);
  EXPECT_LE(past.nextRun, 0);
  EXPECT_TRUE(past.enabled);
}

// --- CronJobs: loading ----------------------------------------------------

class CronJobsTest : public testing::Test {
 protected:
  // Writes to the very path that store_ was built with, so a following load() reads this content.
  // Calling it again replaces the file, which is how the reload tests change it.
  fs::path writeJobs(const std::string& content) {
    return dir_.writeFile("jobs.json", content);
  }
  CronJobs& store() { return store_; }
  std::vector<std::string> logLines() const { return log_.lines(); }
  const fs::path& dir() const { return dir_.path(); }

  // Members are built in the order they are declared. The zone has to come first, or now_ would be
  // worked out in the time zone of the machine.
  testutil::ScopedTimeZone zone_{"UTC0"};
  // 12:00:07 on a day in the future: every-15-seconds jobs are next due 8 s
  // later.
  const std::time_t now_ = testutil::localInstant(2030, 5, 1, 12, 0, 7);
  // Declared before store_, which takes its path from dir_ and its logger from log_. This order
  // also means the store is destroyed before the folder and the log it refers to.
  TempDir dir_;
  LogCapture log_;
  CronJobs store_{dir_.path() / "jobs.json", log_.logger()};
};

// The plain good case: order is kept, unknown members at the top level cause no warning, and only
// enabled jobs are given a next run.
TEST_F(CronJobsTest, LoadKeepsFileOrderAndSchedulesEnabledJobs) {
  writeJobs(R"({"jobs": [
    {"name": "heartbeat", "cron": "*/15 * * * * *",
     "script": "scripts/heartbeat.lua"},
    {"name": "nightly", "cron": "0 30 2 * * *", "script": "scripts/nightly.lua",
     "enabled": false}
  ], "comment": "other members are ignored"})");
  store().load(now_);

  ASSERT_THAT(namesOf(store()), ElementsAre("heartbeat", "nightly"));
  const Job& heartbeat = store().jobs()[0];
  EXPECT_TRUE(heartbeat.enabled);
  EXPECT_EQ(heartbeat.nextRun, now_ + 8);
  EXPECT_EQ(heartbeat.script, fs::path("scripts/heartbeat.lua"));
  const Job& nightly = store().jobs()[1];
  EXPECT_FALSE(nightly.enabled);
  EXPECT_EQ(nightly.nextRun, 0);
  // The store's next run is that of heartbeat, the only enabled job. The 0 of the disabled one
  // must not be taken for the earliest time.
  EXPECT_EQ(store().nextRun(), heartbeat.nextRun);
  EXPECT_EQ(store().size(), 2u);
  EXPECT_FALSE(store().empty());
  EXPECT_THAT(logLines(), IsEmpty());
}

// The library's own message for `text`, read the way the store reads it.
std::string libraryMessage(const std::string& text) {
  std::istringstream in(text);
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    // The base class is caught because not every failure is a syntax error: a number such as 1e999
    // parses but is out of range, and the library reports that with another exception type.
    return e.what();
  }
  // Reached only when the text turned out to be valid. The test is failed here, since an empty
  // message would otherwise end up in a puzzling comparison.
  ADD_FAILURE() << "expected a parse error for: " << text;
  return "";
}

TEST_F(CronJobsTest, FileLevelFailuresKeepThePreviousJobs) {
  const fs::path path =
      writeJobs(jobsFile({jobEntry({.name = "a", .cron = "*/15 * * * * *"}),
                          jobEntry({.name = "b",
                                    .cron = "0 0 * * * *",
                                    .extra = R"(, "enabled": false)"})}));
  store().load(now_);
  // A mark that no file contains. If a failed load had quietly rebuilt the list from somewhere,
  // lastRun would be back at 0.
  store().findJob("a")->lastRun = 42;
  // A copy, taken before the failing loads, to compare the store with after each of them.
  const std::vector<Job> previous = store().jobs();
  const std::string p = path.string();

  struct Case {
    // nullptr: the path is removed; "/": a directory; "|": a FIFO
    const char* content;
    std::string message;
  };
  // The failures fall into three groups: the file cannot be opened, it is not valid JSON, or it
  // has no "jobs" array at the top level. Comments and trailing commas count as invalid JSON, as
  // does an empty file. A "jobs" array inside another member is not found, and the member name is
  // case-sensitive.
  const Case cases[] = {
      {nullptr, "Jobs file not found: " + p},
      {"/", "Cannot open jobs file: " + p},
      {"|", "Cannot open jobs file: " + p},
      {"", "Invalid JSON in " + p + ": " + libraryMessage("")},
      {" \n\t ", "Invalid JSON in " + p + ": " + libraryMessage(" \n\t ")},
      {"{\"jobs\": [] // note\n}",
       "Invalid JSON in " + p + ": " +
           libraryMessage("{\"jobs\": [] // note\n}")},
      {"/* note */ {\"jobs\": []}",
       "Invalid JSON in " + p + ": " +
           libraryMessage("/* note */ {\"jobs\": []}")},
      {R"({"jobs": [],})",
       "Invalid JSON in " + p + ": " + libraryMessage(R"({"jobs": [],})")},
      {R"({"jobs": [1,]})",
       "Invalid JSON in " + p + ": " + libraryMessage(R"({"jobs": [1,]})")},
      {R"({"jobs": [)",
       "Invalid JSON in " + p + ": " + libraryMessage(R"({"jobs": [)")},
      // Entries before the fault are judged, but nothing is logged.
      {R"({"jobs": [1, {"name": ""}, {"name": "a", "cron": "bad"}, )",
       "Invalid JSON in " + p + ": " +
           libraryMessage(
               R"({"jobs": [1, {"name": ""}, {"name": "a", "cron": "bad"}, )")},
      {R"({"jobs": [], "x": 1e999})",
       "Invalid JSON in " + p + ": " +
           libraryMessage(R"({"jobs": [], "x": 1e999})")},
      {"[]", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"jobs": {}})", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"jobs": null})", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"Jobs": []})", "Jobs file must contain a 'jobs' array: " + p},
      // The last of two "jobs" members counts, as in a document tree.
      {R"({"jobs": [], "jobs": 5})",
       "Jobs file must contain a 'jobs' array: " + p},
      {R"({"x": {"jobs": []}})", "Jobs file must contain a 'jobs' array: " + p},
      {"{}", "Jobs file must contain a 'jobs' array: " + p},
      {R"("jobs")", "Jobs file must contain a 'jobs' array: " + p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "(missing)" : c.content);
    // The row before may have left a directory or a FIFO here, so the path is cleared before the
    // next kind of file is made.
    fs::remove_all(path);
    if (c.content == nullptr) {
      // nothing there
    } else if (std::string_view(c.content) == "/") {
      fs::create_directory(path);
    } else if (std::string_view(c.content) == "|") {
      // Opening a FIFO that has no writer must not block the load.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    } else {
      writeJobs(c.content);
    }
    // Each row starts from the same store, so the jobs also have to survive a long series of
    // failed loads, not just one.
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { store().load(now_); }, c.message);
    // Stops the test on a wrong size, because the loop below indexes both lists up to the old
    // length.
    ASSERT_EQ(store().size(), previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) {
      EXPECT_EQ(store().jobs()[i].name, previous[i].name);
      EXPECT_EQ(store().jobs()[i].enabled, previous[i].enabled);
      EXPECT_EQ(store().jobs()[i].nextRun, previous[i].nextRun);
      EXPECT_EQ(store().jobs()[i].lastRun, previous[i].lastRun);
    }
  }
  EXPECT_THAT(logLines(), IsEmpty());
}

// A jobs file that someone besides tickwork's own user and root could have
// changed is refused, unless the operator said --insecure-files.
TEST_F(CronJobsTest, LoadRefusesAJobsFileOthersCanChange) {
  // One file with its mode, its owner and the way it is reached. The default of a null problem
  // makes loading the expected result, so only refused rows name a message.
  struct Case {
    const char* label;
    mode_t mode;
    bool otherOwner = false;
    bool viaLink = false;  // loaded through a symbolic link to the file
    bool insecure = false;
    const char* problem = nullptr;  // nullptr: the file loads
  };
  // Reading by others is fine; writing by the group or by others is not. For a link it is the
  // target that counts: a link to a 0666 file is refused, one to a 0600 file loads.
  const Case cases[] = {
      {.label = "private", .mode = 0600},
      {.label = "readable by all", .mode = 0644},
      {.label = "group-writable",
       .mode = 0664,
       .problem = "Jobs file is writable by other users: "},
      {.label = "world-writable",
       .mode = 0606,
       .problem = "Jobs file is writable by other users: "},
      {.label = "owned by another user",
       .mode = 0644,
       .otherOwner = true,
       .problem = "Jobs file is owned by another user: "},
      {.label = "link to a world-writable file",
       .mode = 0666,
       .viaLink = true,
       .problem = "Jobs file is writable by other users: "},
      {.label = "link to a private file", .mode = 0600, .viaLink = true},
      {.label = "world-writable, insecure files allowed",
       .mode = 0666,
       .insecure = true},
      {.label = "another owner, insecure files allowed",
       .mode = 0644,
       .otherOwner = true,
       .insecure = true},
  };
  bool skippedOwners = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only root may give a file away, so without root these rows are passed over while the others
    // still run.
    if (c.otherOwner && ::geteuid() != 0) {
      skippedOwners = true;
      continue;
    }
    TempDir dir;
    const fs::path file = dir.writeFile(
        "real.json", jobsFile({jobEntry({.name = "a", .cron = kEverySecond})}));
    // Set explicitly after writing, because the umask would otherwise take bits such as group
    // write away from the row's mode.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.otherOwner) {
      // The test runs as root at this point, so this user is neither root nor the one running the
      // load. A group of -1 tells chown to leave the group as it is.
      ASSERT_EQ(::chown(file.c_str(), 54321, gid_t(-1)), 0);
    }
    fs::path path = file;
    if (c.viaLink) {
      // From here on the store knows only the link. The expected message ends with this path, so a
      // refusal names what the operator configured and not the target.
      path = dir.path() / "jobs.json";
      fs::create_symlink(file, path);
    }
    LogCapture log;
    CronJobs jobs(path, log.logger());
    // Must be set before load(), which is where the file's owner and mode are judged.
    jobs.setInsecureFiles(c.insecure);
    if (c.problem == nullptr) {
      jobs.load(now_);
      EXPECT_THAT(namesOf(jobs), ElementsAre("a"));
    } else {
      testutil::expectThrowMessage<std::runtime_error>(
          [&] { jobs.load(now_); }, c.problem + path.string());
      // A refused first load leaves nothing behind; no job of the file may get into the store.
      EXPECT_TRUE(jobs.empty());
    }
  }
  // Skipping comes last so that a failure in the other rows is still reported.
  if (skippedOwners) {
    GTEST_SKIP() << "rows with another owner need root to chown";
  }
}

TEST_F(CronJobsTest, LoadSkipsBadAndDuplicateEntries) {
  // Shared by the two rows at the end of the table, where the invalid entry comes once before and
  // once after a valid one of the same name.
  const std::string invalidCron =
      "WARN Skipping invalid job: Job 'build' has an invalid cron expression "
      "'bad': cron expression must have six or seven fields";
  // names are the jobs expected in the store, in order, and log holds the exact lines expected,
  // also in order.
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> names;
    std::vector<std::string> log;
  };
  // A name is taken only by an accepted entry, so a valid "build" after a broken one is loaded,
  // and a broken repeat is reported as invalid, not as a duplicate. A duplicate is dropped before
  // it is scheduled: the second "build" has no future run, yet only the duplicate warning appears.
  // Unknown members are reported before the entry is judged, so a job that is then skipped still
  // gets those warnings, but not one without a usable name. Text after the end of the JSON
  // document is ignored, and so is a byte-order mark.
  const Case cases[] = {
      {"empty array", R"({"jobs": []})", {}, {}},
      {"all invalid",
       R"({"jobs": [1, {"name": ""}, {"name": "x", "cron": "bad", "script": ""}]})",
       {},
       {"WARN Skipping invalid job: Job entry must be a JSON object",
        "WARN Skipping invalid job: Job 'name' must not be empty",
        "WARN Skipping invalid job: Job 'x' has an empty 'script' path"}},
      {"missing script",
       jobsFile({R"({"name": "backup", "cron": "0 0 0 * * *"})",
                 jobEntry({.name = "after"})}),
       {"after"},
       {"WARN Skipping invalid job: Job 'backup' is missing a 'script' "
        "string"}},
      {"trailing text",
       jobsFile({jobEntry({.name = "a"})}) + R"( {"jobs": [ trailing)",
       {"a"},
       {}},
      {"byte-order mark",
       "\xEF\xBB\xBF" + jobsFile({jobEntry({.name = "a"})}),
       {"a"},
       {}},
      {"names differ in case",
       jobsFile({jobEntry({.name = "build"}), jobEntry({.name = "Build"})}),
       {"build", "Build"},
       {}},
      {"duplicate",
       jobsFile({jobEntry({.name = "build"}), jobEntry({.name = "other"}),
                 jobEntry({.name = "build", .cron = "0 0 0 1 1 * 2000"})}),
       {"build", "other"},
       {"WARN Skipping duplicate job 'build'"}},
      {"unknown members, in key order, each once",
       jobsFile(
           {jobEntry(
                {.name = "a",
                 .cron = kEverySecond,
                 .extra = R"(, "enable": false, "Cron": 1, "enable": true)"}),
            R"({"name": "b", "scirpt": "b.lua", "cron": "bad"})",
            R"({"name": 5, "x": 1})",
            jobEntry({.name = "c", .cron = kEverySecond})}),
       {"a", "c"},
       {"WARN Job 'a': unknown member 'Cron'",
        "WARN Job 'a': unknown member 'enable'",
        "WARN Job 'b': unknown member 'scirpt'",
        "WARN Skipping invalid job: Job 'b' is missing a 'script' string",
        "WARN Skipping invalid job: Job is missing a 'name' string"}},
      {"the last of two jobs members counts",
       R"({"jobs": [)" + jobEntry({.name = "a", .cron = kEverySecond}) +
           R"(, 1], "jobs": [)" +
           jobEntry({.name = "b", .cron = kEverySecond}) + "]}",
       {"b"},
       {}},
      {"the last of a repeated member counts",
       jobsFile({R"({"name": "a", "name": "b", "cron": 5,
                    "cron": "* * * * * *", "script": "s.lua",
                    "enabled": "no", "enabled": true})"}),
       {"b"},
       {}},
      {"nested values are not entries",
       jobsFile(
           {R"([{"name": "inner", "cron": "* * * * * *", "script": "x"}])",
            jobEntry(
                {.name = "a",
                 .cron = kEverySecond,
                 .extra =
                     R"(, "x": {"name": "b", "jobs": [{"name": "c"}]})"})}),
       {"a"},
       {"WARN Skipping invalid job: Job entry must be a JSON object",
        "WARN Job 'a': unknown member 'x'"}},
      {"an object member is read whole; an unknown hook is dropped",
       jobsFile({R"({"name": "a", "cron": "* * * * * *", "script": "s",
                    "retry": {"count": 2, "delay": 1, "backoff": [1]}})",
                 R"({"name": "b", "cron": "* * * * * *", "script": "s",
                    "retry": {"count": 2, "delay": 1}, "onFailure": "c"})",
                 R"({"name": "d", "cron": "* * * * * *", "script": "s",
                    "onFailure": "b"})"}),
       {"b", "d"},
       {"WARN Skipping invalid job: Job 'a' must have a 'retry' backoff of "
        "at least 1, not an array",
        "WARN Job 'b' names an unknown onFailure job 'c'"}},
      {"containers as member values",
       jobsFile({R"({"name": "a", "cron": ["* * * * * *"], "script": "s"})",
                 R"({"name": "b", "cron": "* * * * * *", "script": "s",
                    "timeout": {"seconds": 5}})"}),
       {},
       {"WARN Skipping invalid job: Job 'a' is missing a 'cron' string",
        "WARN Skipping invalid job: Job 'b' must have a number of seconds as "
        "'timeout', not an object"}},
      {"scheduling messages keep their place among the warnings",
       jobsFile({jobEntry({.name = "old", .cron = "0 0 0 1 1 * 2000"}), "1",
                 jobEntry({.name = "older", .cron = "0 0 0 1 1 * 1999"}),
                 jobEntry({.name = "old", .cron = kEverySecond})}),
       {"old", "older"},
       {"WARN Job 'old' has no future run and was disabled",
        "WARN Skipping invalid job: Job entry must be a JSON object",
        "WARN Job 'older' has no future run and was disabled",
        "WARN Skipping duplicate job 'old'"}},
      {"duplicate of a rejected entry",
       jobsFile({jobEntry({.name = "build", .cron = "bad"}),
                 jobEntry({.name = "build"})}),
       {"build"},
       {invalidCron}},
      {"invalid repeat of an accepted name",
       jobsFile({jobEntry({.name = "build"}),
                 jobEntry({.name = "build", .cron = "bad"})}),
       {"build"},
       {invalidCron}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    writeJobs(c.content);
    // A new store for each row makes every load a first load, so summary.added has to equal the
    // number of names.
    CronJobs jobs(dir() / "jobs.json", log.logger());
    const ReloadSummary summary = jobs.load(now_);
    EXPECT_EQ(namesOf(jobs), c.names);
    EXPECT_EQ(log.lines(), c.log);
    // Every warning but those about unknown members is a skipped entry.
    std::size_t skipped = 0;
    for (const std::string& line : c.log) {
      // Warnings about an unknown onFailure job or a missing future run belong to jobs that were
      // kept, so they do not count here either.
      if (line.starts_with("WARN Skipping ")) ++skipped;
    }
    EXPECT_EQ(summary.skipped, skipped);
    EXPECT_EQ(summary.added, c.names.size());
    for (const Job& job : jobs.jobs()) {
      // The rule a load must leave behind: an enabled job has a next run. One that cannot get a
      // run is disabled, so the scheduler never meets an enabled job without a time.
      EXPECT_TRUE(!job.enabled || job.nextRun > 0) << job.name;
    }
  }
}

// Jobs with the same cron text share one parse; one parsed on its own has
// its own.
TEST_F(CronJobsTest, JobsWithTheSameCronTextShareTheExpression) {
  writeJobs(jobsFile({jobEntry({.name = "a", .cron = "*/15 * * * * *"}),
                      jobEntry({.name = "b", .cron = kEverySecond}),
                      jobEntry({.name = "c", .cron = "*/15 * * * * *"})}));
  store().load(now_);
  const std::vector<Job>& jobs = store().jobs();
  // get() gives the shared object itself, so comparing addresses shows whether two jobs hold one
  // parse or two equal ones.
  EXPECT_EQ(&jobs[0].expression.get(), &jobs[2].expression.get());
  EXPECT_NE(&jobs[0].expression.get(), &jobs[1].expression.get());
  // Only the expression is shared. Each job has its own run times, and the one that reuses a parse
  // is scheduled like the first.
  EXPECT_EQ(jobs[2].nextRun, now_ + 8);

  Job own = makeJob("d", "*/15 * * * * *", "d.lua", 0);
  // Assigning a fresh parse gives this job an expression of its own, which works in cron_next just
  // as a shared one does.
  own.expression = cron::make_cron(own.cronText);
  EXPECT_NE(&own.expression.get(), &jobs[0].expression.get());
  EXPECT_EQ(cron::cron_next(own.expression, now_), now_ + 8);
  // A default Job still has an expression that can be looked into; it is an empty one with no
  // seconds set, not a null pointer.
  EXPECT_TRUE(Job().expression->seconds.none());
}

// Jobs that name the same cron text, script or zone hold one copy of it.
TEST_F(CronJobsTest, JobsWithTheSameTextsShareOneCopy) {
  const std::string tokyo = R"(, "timezone": "Asia/Tokyo")";
  // a and c agree in cron text, script and zone and differ only in name, while b has other texts
  // and no zone.
  writeJobs(jobsFile(
      {jobEntry({.name = "a", .script = "s.lua", .extra = tokyo}),
       jobEntry({.name = "b", .cron = "*/15 * * * * *", .script = "t.lua"}),
       jobEntry({.name = "c", .script = "s.lua", .extra = tokyo})}));
  store().load(now_);
  const std::vector<Job>& jobs = store().jobs();
  ASSERT_EQ(jobs.size(), 3u);
  // Addresses are compared, not contents: equal texts alone would not show that there is one copy.
  EXPECT_EQ(&jobs[0].cronText.get(), &jobs[2].cronText.get());
  EXPECT_EQ(&jobs[0].script.get(), &jobs[2].script.get());
  EXPECT_EQ(&jobs[0].timezone.get(), &jobs[2].timezone.get());
  EXPECT_NE(&jobs[0].script.get(), &jobs[1].script.get());
  // Checked through the job that reuses the copies, so sharing must not change what a job reads.
  EXPECT_EQ(jobs[2].script, fs::path("s.lua"));
  EXPECT_EQ(jobs[2].timezone, "Asia/Tokyo");
  EXPECT_EQ(jobs[1].timezone, "");
}

// More distinct texts than a load shares, some of them repeated: each job
// still gets its own texts and the parse of its own cron text.
TEST_F(CronJobsTest, ManyDistinctTextsEachKeepTheirOwn) {
  // 6000 different cron texts and scripts, of which the last 2000 come a second time, make 8000
  // jobs.
  constexpr int kDistinct = 6000;
  constexpr int kRepeated = 2000;  // the last ones again
  // Writes i as a time of day, which keeps the texts distinct for every i used here. For i = 5999
  // that is second 59, minute 99 % 60 = 39 and hour 1, so "59 39 1 * * *".
  const auto cronOf = [](int i) {
    return std::to_string(i % 60) + " " + std::to_string(i / 60 % 60) + " " +
           std::to_string(i / 3600) + " * * *";
  };
  // Maps a job to its text. Jobs 0 to 5999 have their own number; job 6000 gets text 4000 again,
  // and job 7999 gets text 5999.
  const auto textIndex = [&](int i) {
    return i < kDistinct ? i : i - kRepeated;
  };
  std::vector<std::string> entries;
  for (int i = 0; i < kDistinct + kRepeated; ++i) {
    const int t = textIndex(i);
    entries.push_back(
        jobEntry({.name = testutil::numbered("j", static_cast<std::size_t>(i)),
                  .cron = cronOf(t),
                  .script = testutil::numbered("s", static_cast<std::size_t>(t),
                                               ".lua")}));
  }
  writeJobs(jobsFile(entries));
  store().load(now_);

  const std::vector<Job>& jobs = store().jobs();
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kDistinct + kRepeated));
  for (int i = 0; i < kDistinct + kRepeated; ++i) {
    const int t = textIndex(i);
    const Job& job = jobs[static_cast<std::size_t>(i)];
    SCOPED_TRACE(job.name);
    // ASSERT ends the test at the first wrong job, which avoids thousands of messages for one
    // cause.
    ASSERT_EQ(job.cronText, cronOf(t));
    ASSERT_EQ(job.script, fs::path(testutil::numbered(
                              "s", static_cast<std::size_t>(t), ".lua")));
    // Compared with a separate parse of the job's own text, so a job that was handed the
    // expression of another would be found out by its time.
    ASSERT_EQ(job.nextRun, cron::cron_next(cron::make_cron(cronOf(t)), now_));
  }
  EXPECT_THAT(logLines(), IsEmpty());
}

// Two jobs whose only occurrence lies in 2000, one enabled and one already disabled in the file.
// Neither entry is invalid, so both stay in the list.
TEST_F(CronJobsTest, JobWithoutFutureRunIsKeptDisabled) {
  writeJobs(jobsFile({jobEntry({.name = "old", .cron = "0 0 0 1 1 * 2000"}),
                      jobEntry({.name = "off",
                                .cron = "0 0 0 1 1 * 2000",
                                .extra = R"(, "enabled": false)"})}));
  store().load(now_);
  ASSERT_THAT(namesOf(store()), ElementsAre("old", "off"));
  for (const Job& job : store().jobs()) {
    EXPECT_FALSE(job.enabled);
    EXPECT_EQ(job.nextRun, 0);
  }
  // With no enabled job there is no next run at all, which is an empty optional and not 0.
  EXPECT_EQ(store().nextRun(), std::nullopt);
  // Only the enabled one was scheduled, so only it is reported.
  EXPECT_THAT(logLines(),
              ElementsAre("WARN Job 'old' has no future run and was disabled"));

  // The switch-off is saved as well: the file had "old" enabled, and after this it says false, so
  // a later load leaves the job alone without warning again.
  store().save();
  EXPECT_EQ(json::parse(dir_.readFile("jobs.json"))["jobs"][0]["enabled"],
            false);
}

// Follows one job through each possible fate on a reload: kept, changed, removed and added.
TEST_F(CronJobsTest, ReloadKeepsUnchangedJobsAndCountsTheRest) {
  writeJobs(jobsFile({jobEntry({.name = "a", .cron = "*/15 * * * * *"}),
                      jobEntry({.name = "b", .cron = kEverySecond}),
                      jobEntry({.name = "c", .cron = kEverySecond})}));
  const ReloadSummary first = store().load(now_);
  EXPECT_EQ(first.added, 3u);
  EXPECT_EQ(first.removed, 0u);
  EXPECT_EQ(first.changed, 0u);
  // As a pass would leave them.
  Job& a = *store().findJob("a");
  // 12:00:30, the run after the one at 12:00:15. A fresh schedule at the time of the reload would
  // give 12:01:15, so the two cannot be confused.
  a.nextRun = now_ + 23;
  a.lastRun = now_ - 7;
  a.lastSuccess = false;
  a.lastDuration = 1.5;
  store().findJob("b")->lastRun = now_;

  // a is the same, written differently; b has another cron text; c is gone
  // and d is new.
  writeJobs(jobsFile({jobEntry({.name = "b", .cron = "*/10 * * * * *"}),
                      R"({"script": "a.lua", "enabled": true, "note": 1,
                          "cron": "*/15 * * * * *", "name": "a"})",
                      jobEntry({.name = "d", .cron = kEverySecond})}));
  // 12:01:07, by which time the kept nextRun already lies in the past. The reload must not move it
  // on, since the job is still owed that run.
  const std::time_t later = now_ + 60;
  const ReloadSummary second = store().load(later);
  EXPECT_EQ(second.added, 1u);
  EXPECT_EQ(second.removed, 1u);
  EXPECT_EQ(second.changed, 1u);
  // The order is that of the new file, even for a job that was kept.
  ASSERT_THAT(namesOf(store()), ElementsAre("b", "a", "d"));
  // Looked up again, because the reload builds a new list and the reference taken before it cannot
  // be relied on.
  const Job& kept = *store().findJob("a");
  EXPECT_EQ(kept.nextRun, now_ + 23);
  EXPECT_EQ(kept.lastRun, now_ - 7);
  EXPECT_FALSE(kept.lastSuccess);
  EXPECT_EQ(kept.lastDuration, 1.5);
  const Job& changed = *store().findJob("b");
  EXPECT_EQ(changed.nextRun, later + 3);  // 12:01:10
  // A changed definition counts as a new job in this respect: its last run is forgotten and it is
  // scheduled from the time of the reload.
  EXPECT_EQ(changed.lastRun, 0);
  EXPECT_EQ(store().findJob("d")->nextRun, later + 1);
  // An unknown member is reported but is no part of the definition, so "note" does not make the
  // job count as changed.
  EXPECT_THAT(logLines(), ElementsAre("WARN Job 'a': unknown member 'note'"));
}

// Any member of the definition counts; spelling the defaults out does not.
TEST_F(CronJobsTest, ReloadSeesEveryChangedMember) {
  // Has no closing brace, which is added where the file is written.
  const std::string base =
      R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua")";
  struct Case {
    const char* entry;  // replaces the base entry
    bool changed;
  };
  // Texts are compared as written, not by meaning. A second blank in the cron text or "./" before
  // the script counts as a change although the job would run the same, and so does naming UTC
  // while the process runs in UTC. An empty env differs from none.
  const Case cases[] = {
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "enabled": true, "catchUp": false})",
       false},
      {R"({"name": "a", "cron": "*/15  * * * * *", "script": "a.lua"})", true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "./a.lua"})", true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "enabled": false})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "timeout": 5})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "timezone": "UTC"})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "catchUp": true})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "catchUp": 600})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "retry": {"count": 2, "delay": 1}})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "onFailure": "a"})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "env": {}})",
       true},
      {R"({"name": "a", "cron": "*/15 * * * * *", "script": "a.lua",
           "cwd": "."})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LogCapture log;
    // A new store for each row, so the first load starts without any state from the row before.
    CronJobs jobs(dir() / "jobs.json", log.logger());
    writeJobs(jobsFile({base + "}"}));
    jobs.load(now_);
    // A mark that is kept only if the reload sees the two entries as the same.
    jobs.findJob("a")->lastRun = now_;
    writeJobs(jobsFile({c.entry}));
    const ReloadSummary summary = jobs.load(now_ + 30);
    EXPECT_EQ(summary.changed, c.changed ? 1u : 0u);
    // The name stays the same in every row, so nothing may be counted as added or removed.
    EXPECT_EQ(summary.added + summary.removed, 0u);
    const Job& job = jobs.jobs().at(0);
    EXPECT_EQ(job.lastRun, c.changed ? 0 : now_);
    // The reload happens at 12:00:37. A changed job is scheduled from there to 12:00:45, which is
    // now_ + 38, while an unchanged one keeps the 12:00:15 of the first load, now_ + 8.
    EXPECT_EQ(job.nextRun, !job.enabled ? 0 : c.changed ? now_ + 38 : now_ + 8);
  }
}

// The file is read as a stream of parser events, not as a tree: "env" is
// the one member whose own members are kept, and it must read as the tree
// reads it, a change in one variable included.
TEST_F(CronJobsTest, EnvAndCwdReadFromTheFileAsFromOneEntry) {
  // The entries mix what an event reader could get wrong: a variable given twice, where the last
  // one counts; "env" given twice, where the last one replaces the first whole; an "env" inside an
  // unknown member, which must not leak into the job; nested values where strings belong; and an
  // object followed by a number under the same name.
  const char* const entries[] = {
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
          "env": {"Z": "last", "A": "first", "A": "again", "E": ""},
          "cwd": "jobs/a"})",
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
          "env": {"A": "1"}, "x": {"env": {"B": 2}}, "env": {"C": "3"}})",
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
          "env": {"A": [1, {"B": 2}]}})",
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
          "env": {"A": {"B": "c"}, "D": 1}})",
      R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
          "env": {"A": "1"}, "env": 7})",
  };
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    std::string expected;  // the tree's job as JSON, or its message
    // The tree parser is the reference. The result is either the job as JSON or, for a refused
    // entry, its message with the prefix that the loader puts before it.
    try {
      expected = Job::fromJson(json::parse(entry)).toJson().dump();
    } catch (const std::invalid_argument& e) {
      expected = std::string("Skipping invalid job: ") + e.what();
    }
    LogCapture log;
    CronJobs jobs(dir() / "jobs.json", log.logger());
    writeJobs(jobsFile({entry}));
    const ReloadSummary summary = jobs.load(now_);
    // An empty store means the entry was refused, and then the summary holds the reason, without
    // the log level. Otherwise the job itself is compared.
    const std::string read = jobs.empty() ? summary.problems.at(0).message
                                          : jobs.jobs().at(0).toJson().dump();
    EXPECT_EQ(read, expected);
  }
}

// Random old and new files from a small pool of names and definitions,
// against a naive reference: a name in both files with the same entry keeps
// its state, any other is scheduled as a fresh load of the new file would.
// A job that scheduling disabled (no run after 2000) counts as changed: the
// reload looks at it again.
TEST_F(CronJobsTest, ReloadAgreesWithANaiveReference) {
  // One entry without its name. Two are equal only if all three texts are, which is the
  // reference's idea of an unchanged job.
  struct Definition {
    std::string cron, script, extra;
    bool operator==(const Definition&) const = default;
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  // Neighbouring rows differ in just one respect, such as script or timeout, so a reload that
  // overlooked one member would soon be caught.
  const std::vector<Definition> definitions = {
      {kEverySecond, "x.lua", ""},
      {"*/15 * * * * *", "x.lua", ""},
      {"*/15 * * * * *", "y.lua", ""},
      {"*/15 * * * * *", "x.lua", R"(, "timeout": 5)"},
      {"0 0 * * * *", "x.lua", R"(, "enabled": false)"},
      {"0 0 0 1 1 * 2000", "x.lua", ""},  // disabled by scheduling
  };
  // The seed is fixed, so a failing round comes up again when the test is repeated.
  std::mt19937 random(20301);
  // Gives an index from 0 to n - 1, each equally likely; n must not be 0.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  using File = std::vector<std::pair<std::string, Definition>>;
  // Takes the six names in random order and keeps each with a chance of two in three. A name
  // therefore occurs at most once in a file, and no duplicate warnings get in the way. The 6 in
  // the second pick has to match the number of definitions.
  const auto makeFile = [&] {
    File file;
    std::vector<std::string> order = names;
    std::shuffle(order.begin(), order.end(), random);
    for (const std::string& name : order) {
      if (pick(3) != 0) file.emplace_back(name, definitions[pick(6)]);
    }
    return file;
  };
  // Joins the texts into JSON without escaping, which holds as long as names and definitions
  // contain no quotes or backslashes. extra already brings its own leading comma.
  const auto text = [](const File& file) {
    std::vector<std::string> entries;
    for (const auto& [name, d] : file) {
      entries.push_back(R"({"name": ")" + name + R"(", "cron": ")" + d.cron +
                        R"(", "script": ")" + d.script + R"(")" + d.extra +
                        "}");
    }
    return jobsFile(entries);
  };

  // 13:00:24, so that each schedule in use has moved on since the first load. A next run that was
  // kept can thus not equal one that was newly worked out.
  const std::time_t later = now_ + 3600 + 17;
  for (int round = 0; round < 200; ++round) {
    const File before = makeFile();
    const File after = makeFile();
    // Both files are put into the trace, so a failing round can be rebuilt from its message.
    SCOPED_TRACE(text(before) + " then " + text(after));
    LogCapture log;
    CronJobs jobs(dir() / "jobs.json", log.logger());
    writeJobs(text(before));
    jobs.load(now_);
    std::map<std::string, std::time_t> nextRuns;
    std::map<std::string, bool> enabled;
    for (const auto& entry : before) {
      Job& job = *jobs.findJob(entry.first);
      // The character code of the name is never 0 and differs from job to job, so the mark tells a
      // kept state from a fresh one and from that of another job.
      job.lastRun = static_cast<std::time_t>(job.name[0]);  // a mark
      // Copied out, because the reload replaces the list that these values are in.
      nextRuns[job.name] = job.nextRun;
      enabled[job.name] = job.enabled;
    }
    writeJobs(text(after));
    const ReloadSummary summary = jobs.load(later);
    // Loads the new file with no earlier state, which gives the expected result for every job that
    // is not kept.
    CronJobs fresh(dir() / "jobs.json", log.logger());
    fresh.load(later);

    ReloadSummary expected;
    std::size_t matched = 0;
    ASSERT_EQ(jobs.size(), after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      const auto& [name, definition] = after[i];
      const Job& job = jobs.jobs()[i];
      ASSERT_EQ(job.name, name);
      const auto old =
          std::find_if(before.begin(), before.end(),
                       [&](const auto& e) { return e.first == name; });
      if (old != before.end()) ++matched;
      // Only one definition mentions the word, and it says false; for the rest the file's value is
      // the default, true.
      const bool enabledInFile =
          definition.extra.find("enabled") == std::string::npos;
      // A job is kept if its definition is the same and its flag in the store still agrees with
      // the file. The job of 2000 is enabled in the file but was switched off by the first load,
      // so it counts as changed each time. The one the file itself disables agrees and is kept.
      if (old != before.end() && old->second == definition &&
          enabled[name] == enabledInFile) {
        EXPECT_EQ(job.lastRun, static_cast<std::time_t>(name[0])) << name;
        EXPECT_EQ(job.nextRun, nextRuns[name]) << name;
        continue;
      }
      // Not kept: a name the old file lacked is an addition, any other is a change.
      ++(old == before.end() ? expected.added : expected.changed);
      EXPECT_EQ(job.lastRun, 0) << name;
      EXPECT_EQ(job.nextRun, fresh.jobs()[i].nextRun) << name;
      EXPECT_EQ(job.enabled, fresh.jobs()[i].enabled) << name;
    }
    // What the old file had and no entry of the new one matched. With 5 old jobs of which 3 come
    // again, 2 were removed.
    expected.removed = before.size() - matched;
    EXPECT_EQ(summary.added, expected.added);
    EXPECT_EQ(summary.removed, expected.removed);
    EXPECT_EQ(summary.changed, expected.changed);
  }
}

// --- CronJobs: the list -----------------------------------------------------

TEST_F(CronJobsTest, FindAddRemoveAndNextRun) {
  // The times are small numbers far before now_. They show whether a value was left as given or
  // worked out again.
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("a", kEverySecond, "a.lua", 300),
                 makeJob("b", kEverySecond, "b.lua", 200),
                 makeJob("a", kEverySecond, "a2.lua", 100)});
  // The three-argument constructor adopts the list as it is.
  EXPECT_EQ(jobs.size(), 3u);
  // With two jobs of the same name, the lookup returns the first one in the list.
  EXPECT_EQ(jobs.findJob("a")->script, fs::path("a.lua"));
  EXPECT_EQ(jobs.findJob(""), nullptr);
  EXPECT_EQ(jobs.findJob("A"), nullptr);
  EXPECT_EQ(jobs.findJob("a "), nullptr);
  // The earliest time belongs to the second "a", so nextRun looks at the whole list and not only
  // at jobs that can be found by name.
  EXPECT_EQ(jobs.nextRun(), 100);

  // One call removes every job of that name: the second finds nothing left, and only b remains.
  EXPECT_TRUE(jobs.removeJob("a"));
  EXPECT_FALSE(jobs.removeJob("a"));
  EXPECT_THAT(namesOf(jobs), ElementsAre("b"));

  // Replacing keeps the position and takes every field of the new job.
  jobs.addJob(makeJob("c", kEverySecond, "c.lua", 400), now_);
  Job replacement = makeJob("b", "0 0 0 * * *", "new.lua", 500);
  replacement.enabled = false;
  jobs.addJob(replacement, now_);
  ASSERT_THAT(namesOf(jobs), ElementsAre("b", "c"));
  EXPECT_EQ(jobs.findJob("b")->script, fs::path("new.lua"));
  EXPECT_EQ(jobs.findJob("b")->cronText, "0 0 0 * * *");
  EXPECT_FALSE(jobs.findJob("b")->enabled);
  EXPECT_EQ(jobs.nextRun(), 400);

  // An enabled job that was never scheduled is scheduled from `now`.
  jobs.addJob(makeJob("d", kEverySecond, "d.lua", 0), now_);
  EXPECT_EQ(jobs.findJob("d")->nextRun, now_ + 1);
  // A disabled one is left alone.
  Job off = makeJob("e", kEverySecond, "e.lua", 0);
  off.enabled = false;
  jobs.addJob(off, now_);
  EXPECT_EQ(jobs.findJob("e")->nextRun, 0);

  // b and e are disabled already, so this switches off the last two and leaves the store with
  // nothing to wait for.
  for (const char* name : {"c", "d"}) jobs.findJob(name)->enabled = false;
  EXPECT_EQ(jobs.nextRun(), std::nullopt);
  EXPECT_EQ(&jobs.logger(), &log_.logger());
  EXPECT_EQ(jobs.filePath(), dir() / "jobs.json");
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CronJobsTest, SchedulingFailuresDisableTheJob) {
  const std::time_t now = testutil::localInstant(2030, 1, 1);
  Job past = makeJob("past", "0 0 0 1 1 * 2000", "p.lua", 7);
  // Even though this job is enabled by default, the cron library throws for it. scheduleJob has to
  // catch that and treat the job like one without a future run.
  Job unparsed;  // never parsed: the search refuses the empty expression
  unparsed.name = "raw";
  unparsed.nextRun = 7;
  Job fine = makeJob("fine", kEverySecond, "f.lua", 7);
  // scheduleJob works on any job it is handed, not just on those in the list; the store supplies
  // the logger.
  for (Job* job : {&past, &unparsed, &fine}) store().scheduleJob(*job, now);

  EXPECT_FALSE(past.enabled);
  // The old value of 7 is cleared along with the flag. If it stayed, enabling the job again would
  // make it due at once.
  EXPECT_EQ(past.nextRun, 0);
  EXPECT_FALSE(unparsed.enabled);
  EXPECT_EQ(unparsed.nextRun, 0);
  EXPECT_TRUE(fine.enabled);
  EXPECT_EQ(fine.nextRun, now + 1);
  // Having no future run is a warning, because the cron text itself is valid. A search that fails
  // is logged as an error with the library's reason. The job that could be scheduled leaves no
  // line.
  EXPECT_THAT(logLines(),
              ElementsAre("WARN Job 'past' has no future run and was disabled",
                          "ERROR Cannot schedule job 'raw': Invalid empty "
                          "cron expression"));
}

// --- CronJobs: saving -------------------------------------------------------

TEST_F(CronJobsTest, SaveOfAnEmptyStoreWritesThreeLines) {
  // Even with an open umask the saved file is one that load accepts.
  const mode_t umaskBefore = ::umask(0);
  // The umask belongs to the whole process, so it is put back right after the save, before any
  // check can end the test.
  store().save();
  ::umask(umaskBefore);
  EXPECT_EQ(dir_.readFile("jobs.json"), "{\n  \"jobs\": []\n}\n");
  EXPECT_FALSE(fs::exists(dir() / "jobs.json.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat((dir() / "jobs.json").c_str(), &info), 0);
  // Only the owner may write. Group or world write permission would make the next load refuse the
  // file that the store itself had saved.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No check is needed around this call: a load that refused the file would throw and fail the
  // test.
  store().load(now_);
}

TEST_F(CronJobsTest, SaveWritesTheJobsByteForByte) {
  writeJobs(R"({"jobs": [
    {"name": "heartbeat", "cron": "*/15 * * * * *", "script": "s/hb.lua",
     "note": "dropped"},
    {"name": "q\"\\\u00e9\t", "cron": "0 30 2 * * *", "script": "s/n.lua",
     "enabled": false}
  ], "version": 3})");
  store().load(now_);
  // Run state must neither reach the file nor be lost by saving; it is checked again after the
  // comparison.
  store().findJob("heartbeat")->lastRun = 99;
  store().save();
  EXPECT_EQ(dir_.readFile("jobs.json"),
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"cron\": \"*/15 * * * * *\",\n"
            "      \"enabled\": true,\n"
            "      \"name\": \"heartbeat\",\n"
            "      \"script\": \"s/hb.lua\"\n"
            "    },\n"
            "    {\n"
            "      \"cron\": \"0 30 2 * * *\",\n"
            "      \"enabled\": false,\n"
            "      \"name\": \"q\\\"\\\\\xC3\xA9\\t\",\n"
            "      \"script\": \"s/n.lua\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_FALSE(fs::exists(dir() / "jobs.json.tmp"));
  // Saving changes nothing in the store, and the file reads back the same.
  EXPECT_EQ(store().findJob("heartbeat")->lastRun, 99);
  const std::string saved = dir_.readFile("jobs.json");
  // Loading the saved file and saving it again must give the same bytes, so repeated saves do not
  // make the file drift.
  store().load(now_);
  store().save();
  EXPECT_EQ(dir_.readFile("jobs.json"), saved);
}

// Goes through the three steps of a save and lets each fail in turn: creating the temporary file,
// writing it, and renaming it over the jobs file. The old content has to survive all of them.
TEST_F(CronJobsTest, SaveFailuresLeaveTheJobsFileAndNoTemporaryFile) {
  const fs::path path = dir_.writeFile("jobs/list.json", "old");
  const std::string temp = path.string() + ".tmp";
  // The list is given directly, so the file is not read and its content "old" need not be JSON.
  CronJobs jobs(path, log_.logger(), {makeJob("a", kEverySecond, "a.lua", 0)});

  // The temporary file sits beside the jobs file; here it cannot be created.
  fs::create_directory(temp);
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { jobs.save(); }, "Cannot write jobs file: " + temp);
  EXPECT_EQ(testutil::readFile(path), "old");
  fs::remove(temp);

  // A write that fails part-way (the temporary path leads to a full device).
  if (fs::exists("/dev/full")) {
    // Opening /dev/full succeeds, but writes to it fail for lack of space, so the save gets past
    // the first step and fails in the second.
    fs::create_symlink("/dev/full", temp);
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { jobs.save(); }, "Failed writing jobs file: " + temp);
    EXPECT_EQ(testutil::readFile(path), "old");
    // symlink_status looks at the link itself. A plain exists() would follow it to /dev/full,
    // which is still there after the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }

  // A jobs file that cannot be replaced; the finished temporary file goes.
  const fs::path blocked = dir() / "blocked.json";
  // Putting a file inside makes blocked.json a directory. The temporary file beside it can be
  // written, but a file cannot be renamed over a directory, and the system reports EISDIR.
  dir_.writeFile("blocked.json/inside", "");
  CronJobs blockedJobs(blocked, log_.logger(), jobs.jobs());
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { blockedJobs.save(); },
      "Cannot replace jobs file '" + blocked.string() +
          "': " + std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
  // Failures reach the caller as exceptions only, so that they are not reported twice.
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CronJobsTest, SaveOfAnUnserialisableJobWritesNothing) {
  const fs::path path = writeJobs("old");
  CronJobs jobs(path, log_.logger(), {makeJob("a", kEverySecond, "a.lua", 0)});
  // The name is changed on the stored job, past the checks for entries. The byte FF does not occur
  // in valid UTF-8, and the JSON library throws when it has to write it.
  jobs.findJob("a")->name = "bad \xFF name";
  EXPECT_THROW(jobs.save(), json::type_error);
  // Serialising fails before the jobs file is replaced, so the old text is still there, and no
  // temporary file is left beside it.
  EXPECT_EQ(dir_.readFile("jobs.json"), "old");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

}  // namespace
