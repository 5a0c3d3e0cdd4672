#include "jobs.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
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
using testutil::LogCapture;
using testutil::TempDir;

constexpr const char* kEverySecond = "* * * * * *";

std::string entry(const std::string& name, const std::string& cron,
                  const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "cron": ")" + cron +
         R"(", "script": ")" + name + R"(.lua")" + extra + "}";
}

std::string jobsFile(const std::vector<std::string>& entries) {
  std::string text = R"({"jobs": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + entries[i];
  }
  return text + "]}";
}

Job makeJob(const std::string& name, const std::string& cron,
            const fs::path& script, std::time_t nextRun) {
  Job job = Job::fromJson(
      json{{"name", name}, {"cron", cron}, {"script", script.string()}});
  job.nextRun = nextRun;
  return job;
}

std::vector<std::string> namesOf(const CronJobs& store) {
  std::vector<std::string> names;
  for (const Job& job : store.jobs()) names.push_back(job.name);
  return names;
}

// --- Job ------------------------------------------------------------------

struct EntryCase {
  const char* entry;
  const char* error;  // nullptr: the entry is accepted
  bool typeError = false;
  bool enabled = true;
};

// The order of the rows follows the order of the checks: where an entry has
// several faults, the first check decides the message.
const EntryCase kEntryCases[] = {
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua"})", nullptr},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua",
         "enabled": false})",
     nullptr, false, false},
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
     "[json.exception.type_error.302] type must be boolean, but is null", true},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua", "enabled": 0})",
     "[json.exception.type_error.302] type must be boolean, but is number",
     true},
    {R"({"name": "a", "cron": "* * * * * *", "script": "a.lua", "enabled": 1})",
     "[json.exception.type_error.302] type must be boolean, but is number",
     true},
    {R"({"name": "a", "cron": "bad", "script": "a.lua", "enabled": "true"})",
     "[json.exception.type_error.302] type must be boolean, but is string",
     true},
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

TEST(JobFromJson, MatchesTable) {
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.entry);
    const json value = json::parse(c.entry);
    if (c.error == nullptr) {
      const Job job = Job::fromJson(value);
      EXPECT_EQ(job.name, value["name"].get<std::string>());
      EXPECT_EQ(job.cronText, value["cron"].get<std::string>());
      EXPECT_EQ(job.script, fs::path(value["script"].get<std::string>()));
      EXPECT_EQ(job.enabled, c.enabled);
      EXPECT_EQ(job.nextRun, 0);
      EXPECT_EQ(job.lastRun, 0);
      EXPECT_TRUE(job.lastSuccess);
      EXPECT_EQ(job.lastDuration, 0.0);
    } else if (c.typeError) {
      testutil::expectThrowMessage<json::type_error>(
          [&] { Job::fromJson(value); }, c.error);
    } else {
      testutil::expectThrowMessage<std::invalid_argument>(
          [&] { Job::fromJson(value); }, c.error);
    }
  }
}

TEST(JobFromJson, KeepsTextsVerbatim) {
  const Job job = Job::fromJson(json::parse(
      R"({"name": " Backup ", "cron": "  */15 * * * * *", "script": "./a/../b.lua"})"));
  EXPECT_EQ(job.name, " Backup ");
  EXPECT_EQ(job.cronText, "  */15 * * * * *");
  EXPECT_EQ(job.script.string(), "./a/../b.lua");
}

TEST(JobToJson, WritesTheFourMembersOnly) {
  Job job = Job::fromJson(json::parse(
      R"({"name": "q\"\\é", "cron": "*/15 * * * * *", "script": "s/h.lua",
          "other": [1, 2]})"));
  job.nextRun = 100;
  job.lastRun = 50;
  EXPECT_EQ(job.toJson().dump(),
            R"({"cron":"*/15 * * * * *","enabled":true,"name":"q\"\\é",)"
            R"("script":"s/h.lua"})");
  job.enabled = false;
  EXPECT_EQ(job.toJson()["enabled"], false);
}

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
    Job job;
    job.enabled = c.enabled;
    job.nextRun = c.nextRun;
    EXPECT_EQ(job.isDue(c.now), c.due);
  }
}

TEST(JobScheduleFrom, StoresTheNextOccurrenceOrNone) {
  testutil::ScopedTimeZone zone("UTC0");
  Job job = makeJob("a", "*/15 * * * * *", "a.lua", 0);
  const std::time_t from = testutil::localInstant(2030, 5, 1, 12, 0, 7);
  EXPECT_EQ(job.scheduleFrom(from), from + 8);
  EXPECT_EQ(job.nextRun, from + 8);

  Job past = makeJob("b", "0 0 0 1 1 * 2000", "b.lua", 5);
  EXPECT_LE(past.scheduleFrom(from), 0);
  EXPECT_LE(past.nextRun, 0);
  EXPECT_TRUE(past.enabled);
}

// --- CronJobs: loading ----------------------------------------------------

class CronJobsTest : public testing::Test {
 protected:
  fs::path writeJobs(const std::string& content) {
    return dir_.writeFile("jobs.json", content);
  }
  CronJobs& store() { return store_; }
  std::vector<std::string> logLines() const { return log_.lines(); }
  const fs::path& dir() const { return dir_.path(); }

  testutil::ScopedTimeZone zone_{"UTC0"};
  TempDir dir_;
  LogCapture log_;
  CronJobs store_{dir_.path() / "jobs.json", log_.logger()};
};

TEST_F(CronJobsTest, LoadKeepsFileOrderAndSchedulesEnabledJobs) {
  writeJobs(R"({"jobs": [
    {"name": "heartbeat", "cron": "*/15 * * * * *",
     "script": "scripts/heartbeat.lua"},
    {"name": "nightly", "cron": "0 30 2 * * *", "script": "scripts/nightly.lua",
     "enabled": false}
  ], "comment": "other members are ignored"})");
  const auto before = static_cast<std::time_t>(timeutil::currentSeconds());
  store().load();
  const auto after = static_cast<std::time_t>(timeutil::currentSeconds());

  ASSERT_THAT(namesOf(store()), ElementsAre("heartbeat", "nightly"));
  const Job& heartbeat = store().jobs()[0];
  EXPECT_TRUE(heartbeat.enabled);
  EXPECT_GT(heartbeat.nextRun, before);
  EXPECT_LE(heartbeat.nextRun, after + 15);
  EXPECT_EQ(heartbeat.nextRun % 15, 0);
  EXPECT_EQ(heartbeat.script, fs::path("scripts/heartbeat.lua"));
  const Job& nightly = store().jobs()[1];
  EXPECT_FALSE(nightly.enabled);
  EXPECT_EQ(nightly.nextRun, 0);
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
    return e.what();
  }
  ADD_FAILURE() << "expected a parse error for: " << text;
  return "";
}

TEST_F(CronJobsTest, FileLevelFailuresKeepThePreviousJobs) {
  const fs::path path =
      writeJobs(jobsFile({entry("a", "*/15 * * * * *"),
                          entry("b", "0 0 * * * *", R"(, "enabled": false)")}));
  store().load();
  store().findJob("a")->lastRun = 42;
  const std::vector<Job> previous = store().jobs();
  const std::string p = path.string();

  struct Case {
    const char* content;  // nullptr: the path is removed; "/": a directory
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "Jobs file not found: " + p},
      {"/", "Cannot open jobs file: " + p},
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
      {"[]", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"jobs": {}})", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"jobs": null})", "Jobs file must contain a 'jobs' array: " + p},
      {R"({"Jobs": []})", "Jobs file must contain a 'jobs' array: " + p},
      {"{}", "Jobs file must contain a 'jobs' array: " + p},
      {R"("jobs")", "Jobs file must contain a 'jobs' array: " + p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "(missing)" : c.content);
    fs::remove_all(path);
    if (c.content == nullptr) {
      // nothing there
    } else if (std::string_view(c.content) == "/") {
      fs::create_directory(path);
    } else {
      writeJobs(c.content);
    }
    testutil::expectThrowMessage<std::runtime_error>([&] { store().load(); },
                                                     c.message);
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

TEST_F(CronJobsTest, LoadSkipsBadAndDuplicateEntries) {
  const std::string invalidCron =
      "WARN Skipping invalid job: Job 'build' has an invalid cron expression "
      "'bad': cron expression must have six or seven fields";
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> names;
    std::vector<std::string> log;
  };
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
                 entry("after", kEverySecond)}),
       {"after"},
       {"WARN Skipping invalid job: Job 'backup' is missing a 'script' "
        "string"}},
      {"trailing text",
       jobsFile({entry("a", kEverySecond)}) + R"( {"jobs": [ trailing)",
       {"a"},
       {}},
      {"byte-order mark",
       "\xEF\xBB\xBF" + jobsFile({entry("a", kEverySecond)}),
       {"a"},
       {}},
      {"names differ in case",
       jobsFile({entry("build", kEverySecond), entry("Build", kEverySecond)}),
       {"build", "Build"},
       {}},
      {"duplicate",
       jobsFile({entry("build", kEverySecond), entry("other", kEverySecond),
                 entry("build", "0 0 0 1 1 * 2000")}),
       {"build", "other"},
       {"WARN Skipping duplicate job 'build'"}},
      {"duplicate of a rejected entry",
       jobsFile({entry("build", "bad"), entry("build", kEverySecond)}),
       {"build"},
       {invalidCron}},
      {"invalid repeat of an accepted name",
       jobsFile({entry("build", kEverySecond), entry("build", "bad")}),
       {"build"},
       {invalidCron}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    writeJobs(c.content);
    CronJobs jobs(dir() / "jobs.json", log.logger());
    jobs.load();
    EXPECT_EQ(namesOf(jobs), c.names);
    EXPECT_EQ(log.lines(), c.log);
    for (const Job& job : jobs.jobs()) EXPECT_GT(job.nextRun, 0);
  }
}

TEST_F(CronJobsTest, JobWithoutFutureRunIsKeptDisabled) {
  writeJobs(
      jobsFile({entry("old", "0 0 0 1 1 * 2000"),
                entry("off", "0 0 0 1 1 * 2000", R"(, "enabled": false)")}));
  store().load();
  ASSERT_THAT(namesOf(store()), ElementsAre("old", "off"));
  for (const Job& job : store().jobs()) {
    EXPECT_FALSE(job.enabled);
    EXPECT_EQ(job.nextRun, 0);
  }
  EXPECT_EQ(store().nextRun(), std::nullopt);
  // Only the enabled one was scheduled, so only it is reported.
  EXPECT_THAT(logLines(),
              ElementsAre("WARN Job 'old' has no future run and was disabled"));

  store().save();
  EXPECT_EQ(json::parse(dir_.readFile("jobs.json"))["jobs"][0]["enabled"],
            false);
}

TEST_F(CronJobsTest, ReloadRebuildsEveryJob) {
  writeJobs(jobsFile({entry("a", kEverySecond), entry("b", kEverySecond)}));
  store().load();
  store().findJob("a")->lastRun = 42;
  writeJobs(jobsFile({entry("b", kEverySecond), entry("c", kEverySecond)}));
  store().load();
  EXPECT_THAT(namesOf(store()), ElementsAre("b", "c"));
  EXPECT_EQ(store().findJob("a"), nullptr);
  EXPECT_EQ(store().findJob("b")->lastRun, 0);
}

// --- CronJobs: the list -----------------------------------------------------

TEST_F(CronJobsTest, FindAddRemoveAndNextRun) {
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("a", kEverySecond, "a.lua", 300),
                 makeJob("b", kEverySecond, "b.lua", 200),
                 makeJob("a", kEverySecond, "a2.lua", 100)});
  // The three-argument constructor adopts the list as it is.
  EXPECT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.findJob("a")->script, fs::path("a.lua"));
  EXPECT_EQ(jobs.findJob(""), nullptr);
  EXPECT_EQ(jobs.findJob("A"), nullptr);
  EXPECT_EQ(jobs.findJob("a "), nullptr);
  EXPECT_EQ(jobs.nextRun(), 100);

  EXPECT_TRUE(jobs.removeJob("a"));
  EXPECT_FALSE(jobs.removeJob("a"));
  EXPECT_THAT(namesOf(jobs), ElementsAre("b"));

  // Replacing keeps the position and takes every field of the new job.
  jobs.addJob(makeJob("c", kEverySecond, "c.lua", 400));
  Job replacement = makeJob("b", "0 0 0 * * *", "new.lua", 500);
  replacement.enabled = false;
  jobs.addJob(replacement);
  ASSERT_THAT(namesOf(jobs), ElementsAre("b", "c"));
  EXPECT_EQ(jobs.findJob("b")->script, fs::path("new.lua"));
  EXPECT_EQ(jobs.findJob("b")->cronText, "0 0 0 * * *");
  EXPECT_FALSE(jobs.findJob("b")->enabled);
  EXPECT_EQ(jobs.nextRun(), 400);

  // An enabled job that was never scheduled is scheduled from the clock.
  const auto before = static_cast<std::time_t>(timeutil::currentSeconds());
  jobs.addJob(makeJob("d", kEverySecond, "d.lua", 0));
  EXPECT_GT(jobs.findJob("d")->nextRun, before);
  // A disabled one is left alone.
  Job off = makeJob("e", kEverySecond, "e.lua", 0);
  off.enabled = false;
  jobs.addJob(off);
  EXPECT_EQ(jobs.findJob("e")->nextRun, 0);

  for (const char* name : {"c", "d"}) jobs.findJob(name)->enabled = false;
  EXPECT_EQ(jobs.nextRun(), std::nullopt);
  EXPECT_EQ(&jobs.logger(), &log_.logger());
  EXPECT_EQ(jobs.filePath(), dir() / "jobs.json");
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CronJobsTest, SchedulingFailuresDisableTheJob) {
  const std::time_t now = testutil::localInstant(2030, 1, 1);
  Job past = makeJob("past", "0 0 0 1 1 * 2000", "p.lua", 7);
  Job unparsed;  // never parsed: the search refuses the empty expression
  unparsed.name = "raw";
  unparsed.nextRun = 7;
  Job fine = makeJob("fine", kEverySecond, "f.lua", 7);
  for (Job* job : {&past, &unparsed, &fine}) store().scheduleJob(*job, now);

  EXPECT_FALSE(past.enabled);
  EXPECT_EQ(past.nextRun, 0);
  EXPECT_FALSE(unparsed.enabled);
  EXPECT_EQ(unparsed.nextRun, 0);
  EXPECT_TRUE(fine.enabled);
  EXPECT_EQ(fine.nextRun, now + 1);
  EXPECT_THAT(logLines(),
              ElementsAre("WARN Job 'past' has no future run and was disabled",
                          "ERROR Cannot schedule job 'raw': Invalid empty "
                          "cron expression"));
}

// --- CronJobs: saving -------------------------------------------------------

TEST_F(CronJobsTest, SaveOfAnEmptyStoreWritesThreeLines) {
  store().save();
  EXPECT_EQ(dir_.readFile("jobs.json"), "{\n  \"jobs\": []\n}\n");
  EXPECT_FALSE(fs::exists(dir() / "jobs.json.tmp"));
}

TEST_F(CronJobsTest, SaveWritesTheJobsByteForByte) {
  writeJobs(R"({"jobs": [
    {"name": "heartbeat", "cron": "*/15 * * * * *", "script": "s/hb.lua",
     "note": "dropped"},
    {"name": "q\"\\\u00e9\t", "cron": "0 30 2 * * *", "script": "s/n.lua",
     "enabled": false}
  ], "version": 3})");
  store().load();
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
  store().load();
  store().save();
  EXPECT_EQ(dir_.readFile("jobs.json"), saved);
}

TEST_F(CronJobsTest, SaveFailuresLeaveTheJobsFileAlone) {
  const fs::path path = dir_.writeFile("jobs/list.json", "old");
  const std::string temp = path.string() + ".tmp";
  CronJobs jobs(path, log_.logger(), {makeJob("a", kEverySecond, "a.lua", 0)});

  // The temporary file sits beside the jobs file; here it cannot be created.
  fs::create_directory(temp);
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { jobs.save(); }, "Cannot write jobs file: " + temp);
  EXPECT_EQ(testutil::readFile(path), "old");
  fs::remove(temp);

  // A write that fails part-way (the temporary path leads to a full device).
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", temp);
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { jobs.save(); }, "Failed writing jobs file: " + temp);
    EXPECT_EQ(testutil::readFile(path), "old");
    fs::remove(temp);
  }

  // A jobs file that cannot be replaced; the finished temporary file stays.
  const fs::path blocked = dir() / "blocked.json";
  dir_.writeFile("blocked.json/inside", "");
  CronJobs blockedJobs(blocked, log_.logger(), jobs.jobs());
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { blockedJobs.save(); },
      "Cannot replace jobs file '" + blocked.string() +
          "': " + std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_THAT(testutil::readFile(blocked.string() + ".tmp"),
              StartsWith("{\n  \"jobs\": [\n"));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CronJobsTest, SaveOfAnUnserialisableJobWritesNothing) {
  const fs::path path = writeJobs("old");
  CronJobs jobs(path, log_.logger(), {makeJob("a", kEverySecond, "a.lua", 0)});
  jobs.findJob("a")->name = "bad \xFF name";
  EXPECT_THROW(jobs.save(), json::type_error);
  EXPECT_EQ(dir_.readFile("jobs.json"), "old");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

}  // namespace
