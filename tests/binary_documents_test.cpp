// The JSON documents of --list, --validate, --history and --hosts, printed
// by the built program, against the examples the manual page shows for
// them: each member, its order and its type, and every value the fixture
// fixes.
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ledger.h"
#include "pg_server.h"
#include "test_util.h"

namespace {

using Json = nlohmann::ordered_json;
using testutil::RunResult;
using testutil::TempDir;

// 2026-12-22 08:15:00 UTC, where the fixture's clock stands.
constexpr std::time_t kNow = 1797927300;
// The backup job's due times the ledger holds: 01:30 UTC on the 21st and
// the 22nd.
constexpr std::int64_t kFirstDue = 1797816600;
constexpr std::int64_t kSecondDue = 1797903000;

// The text between ".EX" and ".EE" after the line ".\" JSON document: NAME"
// of the manual page, with the page's escapes undone.
std::string manualExample(const std::string& name) {
  std::ifstream in(testutil::sourceDir() / "man/tickwork.1.in");
  std::string line;
  while (std::getline(in, line) && line != ".\\\" JSON document: " + name) {
  }
  EXPECT_TRUE(in) << "no example of " << name << " in the manual page";
  while (std::getline(in, line) && line != ".EX") {
  }
  std::string text;
  while (std::getline(in, line) && line != ".EE") {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        text += '-';
        ++i;
      } else if (line.compare(i, 4, "\\(aq") == 0) {
        text += '\'';
        i += 3;
      } else if (line.compare(i, 2, "\\e") == 0) {
        text += '\\';
        ++i;
      } else {
        text += line[i];
      }
    }
    text += '\n';
  }
  return text;
}

// `actual` has the members of `example` in the same order, of the same
// types, and, but for the members named in `varying`, the same values.
// Arrays match element by element.
void expectLike(const Json& actual, const Json& example,
                const std::set<std::string>& varying,
                const std::string& where = "") {
  SCOPED_TRACE(where.empty() ? "document" : where);
  ASSERT_EQ(actual.type_name(), std::string(example.type_name()));
  if (example.is_object()) {
    std::vector<std::string> actualKeys, exampleKeys;
    for (const auto& [key, value] : actual.items()) actualKeys.push_back(key);
    for (const auto& [key, value] : example.items()) exampleKeys.push_back(key);
    ASSERT_EQ(actualKeys, exampleKeys);
    for (const auto& [key, value] : example.items()) {
      if (varying.contains(key)) {
        EXPECT_EQ(actual[key].type_name(), std::string(value.type_name()))
            << where + "." + key;
      } else {
        expectLike(actual[key], value, varying, where + "." + key);
      }
    }
  } else if (example.is_array()) {
    ASSERT_EQ(actual.size(), example.size());
    for (std::size_t i = 0; i < example.size(); ++i) {
      expectLike(actual[i], example[i], varying,
                 where + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(actual, example);
  }
}

Json parseDocument(const RunResult& result) {
  Json document = Json::parse(result.out, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << result.out << result.err;
  return document;
}

// The manual shows the members --validate puts before those of --list;
// `actual` has these members first, then the ones of `list`.
Json validateExample(const Json& example, const Json& list) {
  Json whole = example;
  for (const auto& [key, value] : list.items()) {
    if (key != "version") whole[key] = value;
  }
  return whole;
}

void expectMatchesManual(const RunResult& result, const std::string& name,
                         const std::set<std::string>& varying = {},
                         const Json* listDocument = nullptr) {
  SCOPED_TRACE(name);
  ASSERT_EQ(result.out.find('\x1b'), std::string::npos);
  const Json actual = parseDocument(result);
  ASSERT_FALSE(actual.is_discarded());
  Json example;
  const std::string text = manualExample(name);
  example = Json::parse(text, nullptr, false);
  if (example.is_discarded()) {
    FAIL() << "the manual's example does not parse:\n"
           << text << "\nprinted:\n"
           << result.out;
  }
  if (listDocument != nullptr)
    example = validateExample(example, *listDocument);
  EXPECT_TRUE(result.out.starts_with("{\n  \"version\": 1,\n"));
  expectLike(actual, example, varying);
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "printed:\n" << result.out;
  }
}

// The fixture of the examples: two jobs, one entry that does not load, a
// mistyped member, and an SQLite ledger with two runs of the first job.
class Documents : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::fakeTimeLibrary()) GTEST_SKIP() << "libfaketime is missing";
    dir_.writeFile("scripts/backup.lua", "");
    dir_.writeFile("jobs.json", R"({"jobs": [
  {"name": "backup", "cron": "0 30 2 * * *", "script": "scripts/backup.lua",
   "timeout": 600, "timezone": "Europe/Berlin", "catchUp": 3600,
   "retry": {"count": 2, "delay": 30, "backoff": 2}, "onFailure": "report",
   "env": {"BACKUP_TARGET": "/srv/backup"}, "cwd": "/srv"},
  {"name": "report", "cron": "0 0 9 * * MON-FRI",
   "script": "scripts/report.lua", "enabled": false, "timout": 60},
  {"name": "cleanup", "cron": "0 0 3 * * *"}
]})");
    LedgerOptions options;
    options.target = (dir_.path() / "tickwork.db").string();
    options.hostName = "alpha";
    options.pid = 4242;
    const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    const Claim first =
        ledger->claimRun("backup", kFirstDue, kFirstDue * 1000 + 3);
    ledger->finishRun(first.ticket, {.endMs = kFirstDue * 1000 + 1503,
                                     .outcome = RunOutcome::Failed,
                                     .durationSeconds = 1.5,
                                     .error = "disk full"});
    const Claim second =
        ledger->claimRun("backup", kSecondDue, kSecondDue * 1000 + 3);
    ledger->finishRun(second.ticket, {.endMs = kSecondDue * 1000 + 1253,
                                      .outcome = RunOutcome::Ok,
                                      .durationSeconds = 1.25,
                                      .error = ""});
  }

  RunResult run(const std::vector<std::string>& args) const {
    testutil::RunOptions options;
    options.cwd = dir_.path();
    options.env = testutil::frozenClock(kNow);
    options.env["TZ"] = "UTC";
    options.env["NO_COLOR"] = "1";
    return testutil::runTickwork(args, options);
  }

  TempDir dir_;
};

TEST_F(Documents, ListMatchesTheManual) {
  const RunResult result = run({"--list", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  expectMatchesManual(result, "list");
}

TEST_F(Documents, ValidateMatchesTheManual) {
  const Json list = parseDocument(run({"--list", "--json"}));
  const RunResult result = run({"--validate", "--json"});
  EXPECT_EQ(result.status, 1) << result.err;
  expectMatchesManual(result, "validate", {}, &list);
}

TEST_F(Documents, HistoryMatchesTheManual) {
  const RunResult result = run({"--history", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  expectMatchesManual(result, "history");
}

// A live host and one that stopped cleanly, on a real PostgreSQL server;
// their clocks are the real one, so that the live host is within its lease.
TEST(FleetDocuments, HostsMatchesTheManual) {
  PG_SERVER_OR_SKIP(server);
  const std::string target = server->createDatabase();
  const auto open = [&](const char* name, std::int64_t pid) {
    LedgerOptions options;
    options.target = target;
    options.hostName = name;
    options.pid = pid;
    options.version = "1.0.0";
    return Ledger::open(options, Ledger::Access::ReadWrite);
  };
  open("beta", 977).reset();
  const auto alpha = open("alpha", 4242);
  TempDir dir;
  testutil::RunOptions options;
  options.cwd = dir.path();
  options.env = {{"NO_COLOR", "1"}};
  const RunResult result =
      testutil::runTickwork({"--hosts", "--json", "--ledger", target}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  expectMatchesManual(result, "hosts", {"target", "startedMs", "lastSeenMs"});
}

}  // namespace
