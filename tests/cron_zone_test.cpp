// The zone layer: loading named zones, the local zone following TZ, and what
// a zone shows at an instant.
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cron.h"
#include "test_util.h"

namespace {

// Some of these would reach a real file if the name were simply joined to the zone folder:
// "Europe/../Europe/Berlin" leads back to Berlin, and "Europe" is a folder there. The result must
// therefore depend on the form of the name as well as on whether something exists under it. The
// rule text with commas and the name with a leading colon are forms that TZ accepts, but load_zone
// does not.
TEST(LoadZone, GivesNothingForAnUnknownOrUnsafeName) {
  for (const char* name :
       {"", "Mars/Olympus_Mons", "Europe", "Europe/", "/Europe/Berlin",
        "Europe//Berlin", "../../../etc/passwd", "Europe/../Europe/Berlin",
        "/etc/localtime", ":Europe/Berlin", "EST5EDT,M3.2.0,M11.1.0",
        "Europe/Berlin\n", "PST"}) {
    SCOPED_TRACE(testing::Message() << "'" << name << "'");
    EXPECT_FALSE(cron::load_zone(name).has_value());
  }
}

TEST(LoadZone, NamesAZoneOnceAndForAll) {
  const std::optional<cron::time_zone> berlin =
      cron::load_zone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_FALSE(berlin->is_local());
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  EXPECT_EQ(cron::load_zone("Europe/Berlin"), berlin);
  EXPECT_NE(cron::load_zone("Etc/GMT-14"), berlin);
  // Loads from several threads at once share one zone.
  std::vector<std::optional<cron::time_zone>> loaded(8);
  std::vector<std::thread> threads;
  // The vector has its full size before a thread starts, and each thread writes only the element
  // it captured, so the results need no lock. Growing the vector here would leave the references
  // dangling.
  for (auto& zone : loaded) {
    threads.emplace_back([&zone] { zone = cron::load_zone("Asia/Kolkata"); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& zone : loaded) EXPECT_EQ(zone, loaded.front());
}

// The row's tz is put in force even when a zone is named, which shows that a named zone gives the
// same answer under a foreign TZ.
struct AtCase {
  const char* tz;
  const char* zone;  // nullptr: the local zone
  std::time_t instant;
  const char* expected;  // "Y-M-D h:m:s weekday offset dst abbreviation"
};

// Puts a zone_time on one line so that a row can be compared as text. The weekday counts from
// Sunday as 0 and the offset is in seconds east of UTC: 12:00 UTC with 7200 shows as 14:00.
std::string describe(const cron::zone_time& t) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer,
                "%lld-%02d-%02d %02d:%02d:%02d %d %ld %s %s",
                static_cast<long long>(t.year), t.month, t.day, t.hour,
                t.minute, t.second, t.weekday, t.utc_offset,
                t.is_dst ? "dst" : "std", t.abbreviation.c_str());
  return buffer;
}

// 1782907200 is 2026-07-01 12:00:00 UTC, a Wednesday; 1798761600 is
// 2027-01-01 00:00:00 UTC, a Friday.
const AtCase kAtCases[] = {
    {"UTC", "Europe/Berlin", 1782907200, "2026-07-01 14:00:00 3 7200 dst CEST"},
    {"UTC", "Asia/Kolkata", 1798761600, "2027-01-01 05:30:00 5 19800 std IST"},
    {"Asia/Tokyo", "UTC", 1798761600, "2027-01-01 00:00:00 5 0 std UTC"},
    {"Asia/Tokyo", nullptr, 1798761600, "2027-01-01 09:00:00 5 32400 std JST"},
    {"America/New_York", nullptr, 1782907200,
     "2026-07-01 08:00:00 3 -14400 dst EDT"},
    {"EST5EDT,M3.2.0,M11.1.0", nullptr, 1782907200,
     "2026-07-01 08:00:00 3 -14400 dst EDT"},
    {"EST5EDT,M3.2.0,M11.1.0", nullptr, 1798761600,
     "2026-12-31 19:00:00 4 -18000 std EST"},
    {"America/New_York", "Australia/Lord_Howe", 1798761600,
     "2027-01-01 11:00:00 5 39600 dst +11"},
};

TEST(TimeZone, ShowsCivilTimeOffsetAndAbbreviation) {
  for (const AtCase& c : kAtCases) {
    SCOPED_TRACE(testing::Message()
                 << "TZ=" << c.tz << " zone " << (c.zone ? c.zone : "local")
                 << " at " << c.instant);
    testutil::ScopedTimeZone tz(c.tz);
    const std::optional<cron::time_zone> zone =
        c.zone ? cron::load_zone(c.zone) : cron::local_zone();
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(describe(zone->at(c.instant)), c.expected);
  }
}

TEST(TimeZone, LocalZoneFollowsTzAtEachUse) {
  // Made once, before TZ is changed, and used in the three blocks below. A zone that stored its
  // rules when it was made would fail there.
  const cron::time_zone local = cron::local_zone();
  EXPECT_TRUE(local.is_local());
  EXPECT_EQ(local, cron::time_zone{});
  const cron::cronexpr cex = cron::make_cron("0 0 9 * * *");
  const std::time_t start = 1798761600;  // 2027-01-01 00:00:00 UTC
  {
    testutil::ScopedTimeZone tz("Asia/Tokyo");
    EXPECT_EQ(local.name(), "Asia/Tokyo");
    // 09:00 in Tokyo itself: the next run is a day later.
    EXPECT_EQ(cron::cron_next(cex, start, local), start + 24 * 3600);
  }
  {
    // The leading colon is a form TZ allows; the name is given without it.
    testutil::ScopedTimeZone tz(":UTC");
    EXPECT_EQ(local.name(), "UTC");
    EXPECT_EQ(cron::cron_next(cex, start, local), start + 9 * 3600);
  }
  {
    testutil::ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(local.name(), "EST5EDT,M3.2.0,M11.1.0");
    // The start is 19:00 on 31 December at five hours behind UTC, so 09:00 is 5 hours to midnight
    // plus 9.
    EXPECT_EQ(cron::cron_next(cex, start, local), start + 14 * 3600);
  }
}

TEST(TimeZone, NamedZoneIgnoresTz) {
  const std::optional<cron::time_zone> tokyo = cron::load_zone("Asia/Tokyo");
  ASSERT_TRUE(tokyo.has_value());
  const cron::cronexpr cex = cron::make_cron("0 0 9 * * *");
  const std::time_t start = 1798761600;
  // The start is 09:00 in Tokyo, so the next run is a full day later. Had TZ been used instead,
  // UTC would give 9 hours, New York 14 and Lord Howe, where it is 11:00, 22.
  for (const char* tz : {"UTC", "America/New_York", "EST5EDT,M3.2.0,M11.1.0",
                         "Australia/Lord_Howe"}) {
    SCOPED_TRACE(tz);
    testutil::ScopedTimeZone scoped(tz);
    EXPECT_EQ(cron::cron_next(cex, start, *tokyo), start + 24 * 3600);
    EXPECT_EQ(tokyo->name(), "Asia/Tokyo");
  }
}

}  // namespace
