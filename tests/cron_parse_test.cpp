/*
 * Checks how cron expressions are parsed into bitsets and day flags, and which message each
 * malformed one raises. Accepted expressions are compared field by field after the bitsets and
 * flags are turned back into short text, so a failure shows readable values. Rejected ones are
 * compared by exact message, which also pins the order in which the parser looks for faults. The
 * last tests exercise two text helpers directly: splitting and the replacement of names by
 * numbers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron.h"
#include "cron_fixtures.h"
#include "cron_parser.h"
#include "test_util.h"

namespace {

using crontest::valuesOf;

// One accepted expression with the contents expected in each field, written in the run notation of
// valuesOf: two neighbouring values read "4,5" and three or more read "3-5".
struct ParseCase {
  const char* text;
  const char* seconds;
  const char* minutes;
  const char* hours;
  const char* daysOfMonth;
  const char* months;
  const char* daysOfWeek;
  const char* years;
  // Day-of-month flags: "L", "LW", "W<n>" or "" and whether restricted.
  const char* domForm;
  // Follows the text rather than the bits: "1-31" is restricted while "*" and "?" are not,
  // although all three set every day.
  bool domRestricted;
  // Day-of-week flags: "L" for last, "#<k>" or "" and whether restricted.
  const char* dowForm;
  // As for the day of month, "sun-sat" counts as restricted with all seven bits set. When both day
  // fields are restricted, a day needs to match only one of them.
  bool dowRestricted;
};

constexpr const char* kAllYears = "1970-2099";

// A start with a step runs to the end of the field: "5/20" in minutes gives 5, 25, 45, and
// "59/200" leaves just 59. "2024/30" stops at 2084 because 2114 lies past 2099. "L", "LW" and
// "15w" leave the day bits empty and rely on the flags, whereas a bare "L" as day of week is plain
// Saturday, 6, without the last flag. "31 4,5" is accepted because May has a 31st even though
// April does not.
const ParseCase kParseCases[] = {
    {"0 0 12 * * ?", "0", "0", "12", "1-31", "1-12", "0-6", kAllYears, "",
     false, "", false},
    {"  0  0 12 * * *  ", "0", "0", "12", "1-31", "1-12", "0-6", kAllYears, "",
     false, "", false},
    {"*/15 * * * * *", "0,15,30,45", "0-59", "0-23", "1-31", "1-12", "0-6",
     kAllYears, "", false, "", false},
    {"59/200 5/20 10-20/5 * * *", "59", "5,25,45", "10,15,20", "1-31", "1-12",
     "0-6", kAllYears, "", false, "", false},
    {"00 007 1,3-5,*/12 ? * *", "0", "7", "0,1,3-5,12", "1-31", "1-12", "0-6",
     kAllYears, "", false, "", false},
    {"0 0 0 1-31 * MON", "0", "0", "0", "1-31", "1-12", "1", kAllYears, "",
     true, "", true},
    {"0 0 0 ? * MON#5", "0", "0", "0", "1-31", "1-12", "1", kAllYears, "",
     false, "#5", true},
    {"0 0 0 ? * fri#3", "0", "0", "0", "1-31", "1-12", "5", kAllYears, "",
     false, "#3", true},
    {"0 0 0 ? * 5L", "0", "0", "0", "1-31", "1-12", "5", kAllYears, "", false,
     "L", true},
    {"0 0 0 ? * FRIL", "0", "0", "0", "1-31", "1-12", "5", kAllYears, "", false,
     "L", true},
    {"0 0 0 ? * L", "0", "0", "0", "1-31", "1-12", "6", kAllYears, "", false,
     "", true},
    {"0 0 0 L * ?", "0", "0", "0", "", "1-12", "0-6", kAllYears, "L", true, "",
     false},
    {"0 0 0 l * ?", "0", "0", "0", "", "1-12", "0-6", kAllYears, "L", true, "",
     false},
    {"0 0 0 LW * ?", "0", "0", "0", "", "1-12", "0-6", kAllYears, "LW", true,
     "", false},
    {"0 0 0 15w * ?", "0", "0", "0", "", "1-12", "0-6", kAllYears, "W15", true,
     "", false},
    {"0 0 0 31 4,5 *", "0", "0", "0", "31", "4,5", "0-6", kAllYears, "", true,
     "", false},
    {"0 0 0 29 2 *", "0", "0", "0", "29", "2", "0-6", kAllYears, "", true, "",
     false},
    {"0 0 0 * * sun-sat", "0", "0", "0", "1-31", "1-12", "0-6", kAllYears, "",
     false, "", true},
    {"0 0 0 * jan-mar *", "0", "0", "0", "1-31", "1-3", "0-6", kAllYears, "",
     false, "", false},
    {"0 0 0 * JAN,MAR-JUL/2 MON-WED,FRI", "0", "0", "0", "1-31", "1,3,5,7",
     "1-3,5", kAllYears, "", false, "", true},
    {"0 0 0 * * * 2024/30", "0", "0", "0", "1-31", "1-12", "0-6",
     "2024,2054,2084", "", false, "", false},
    {"0 0 0 * * * *", "0", "0", "0", "1-31", "1-12", "0-6", kAllYears, "",
     false, "", false},
    {"0 0 0 * * * 1970,2030-2032,2099", "0", "0", "0", "1-31", "1-12", "0-6",
     "1970,2030-2032,2099", "", false, "", false},
};

// last_day is tested first because "LW" sets both flags; testing nearest_weekday first would
// report it as a "W" with a day number.
std::string domForm(const cron::day_of_month_options& o) {
  if (o.last_day) return o.nearest_weekday ? "LW" : "L";
  // Appended rather than "W" + ..., which g++ 12 -O3 takes for an
  // overlapping copy (-Wrestrict).
  if (o.nearest_weekday)
    return std::string("W").append(std::to_string(o.nearest_day));
  return "";
}

// An nth of 0 means that no "#" was given, since valid ordinals run from 1 to 5.
std::string dowForm(const cron::day_of_week_options& o) {
  if (o.last) return "L";
  if (o.nth != 0) return std::string("#").append(std::to_string(o.nth));
  return "";
}

TEST(MakeCron, ValidExpressionsGiveTheirFields) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::Message() << "expression '" << c.text << "'");
    const cron::cronexpr cex = cron::make_cron(c.text);
    // The second argument is the value that bit 0 stands for: 0 for times and days of the week, 1
    // for days of the month and months, 1970 for years.
    EXPECT_EQ(valuesOf(cex.seconds, 0), c.seconds);
    EXPECT_EQ(valuesOf(cex.minutes, 0), c.minutes);
    EXPECT_EQ(valuesOf(cex.hours, 0), c.hours);
    EXPECT_EQ(valuesOf(cex.days_of_month, 1), c.daysOfMonth);
    EXPECT_EQ(valuesOf(cex.months, 1), c.months);
    EXPECT_EQ(valuesOf(cex.days_of_week, 0), c.daysOfWeek);
    EXPECT_EQ(valuesOf(cex.years, 1970), c.years);
    EXPECT_EQ(domForm(cex.dom_options), c.domForm);
    EXPECT_EQ(cex.dom_options.restricted, c.domRestricted);
    EXPECT_EQ(dowForm(cex.dow_options), c.dowForm);
    EXPECT_EQ(cex.dow_options.restricted, c.dowRestricted);
    // The expression keeps the text as it was passed in, with its case and spaces.
    EXPECT_EQ(cex.expr, c.text);
  }
}

TEST(MakeCron, SpacesAroundFieldsOnlyChangeTheText) {
  const cron::cronexpr spaced = cron::make_cron("  0  0 12 * * *  ");
  const cron::cronexpr plain = cron::make_cron("0 0 12 * * *");
  EXPECT_EQ(spaced.hours, plain.hours);
  EXPECT_EQ(spaced.expr, "  0  0 12 * * *  ");
  // A copy is a plain value.
  cron::cronexpr copy;
  // Assigning over a default-constructed object exercises copy assignment, which an initialisation
  // would not.
  copy = spaced;
  EXPECT_EQ(copy.expr, spaced.expr);
  EXPECT_EQ(copy.years, spaced.years);
}

struct RejectCase {
  const char* text;
  const char* message;
};

// Numbers fail in two ways. 60 seconds is readable but "exceeds maximum", while 256 is already
// "out of range"; for years the change comes between 2147483647 and 2147483648. 4294967296 would
// wrap to 0 in 32 bits and pass as a valid second, so it has to be caught during conversion. Field
// text is quoted in upper case, hence "lw5" reported as LW5. "31 4,6,9,11" fails because none of
// those months has a 31st.
const RejectCase kRejectCases[] = {
    {"", "Invalid empty cron expression"},
    {"0 0 12 * *", "cron expression must have six or seven fields"},
    {"0 0 0 * * * * *", "cron expression must have six or seven fields"},
    {"     ", "cron expression must have six or seven fields"},
    {"0\t0 12 * * *", "cron expression must have six or seven fields"},
    {"1,2, * * * * *", "Value cannot end with comma"},
    {"0 0 0 ? * #2", "Expression parsing error"},
    {"1/2/3 * * * * *", "Incrementer must have two fields"},
    {"5/ * * * * *", "Incrementer must have two fields"},
    {"*/0 * * * * *", "Incrementer must be a positive value"},
    {"1- * * * * *", "Specified range requires two fields"},
    {"0 1-2-3 * * * *", "Specified range requires two fields"},
    {"60 * * * * *", "Specified range exceeds maximum"},
    {"0 0 24 * * *", "Specified range exceeds maximum"},
    {"0 0 0 * * 7", "Specified range exceeds maximum"},
    {"0 0 0 * 1-13 *", "Specified range exceeds maximum"},
    {"0 0 0 32W * ?", "Specified range exceeds maximum"},
    {"0 0 0 0W * ?", "Specified range exceeds maximum"},
    {"0 0 0 * * * 2100", "Specified range exceeds maximum"},
    {"0 0 0 * * * 2147483647", "Specified range exceeds maximum"},
    {"0 0 0 * NIL *", "Specified range is less than minimum"},
    {"0 0 0 0 * *", "Specified range is less than minimum"},
    {"0 0 0 * * * 1969", "Specified range is less than minimum"},
    {"5-1 * * * * *", "Specified range start exceeds range end"},
    {"0 0 22-2 * * *", "Specified range start exceeds range end"},
    {"1,,2 * * * * *", "Cron field value cannot be empty"},
    {"-5 * * * * *", "Cron field value cannot be empty"},
    {"/5 * * * * *", "Cron field value cannot be empty"},
    {"0 0 0 W * ?", "Cron field value cannot be empty"},
    {"JAN * * * * *", "Invalid character in cron field: JAN"},
    {"0 1,x * * * *", "Invalid character in cron field: x"},
    {"0 0 0 * * MONDAY", "Invalid character in cron field: MONDAY"},
    {"0 0 0 * * SUNSUN", "Invalid character in cron field: SUNSUN"},
    {"0 0 0 lw5 * ?", "Invalid character in cron field: LW5"},
    {"0 0 0 ? 1 * 2O30", "Invalid character in cron field: 2O30"},
    {"5L * * * * *", "Special character 'L' is not valid in this field"},
    {"0 0 1#2 * * *", "Special character '#' is not valid in this field"},
    {"0 0 0 * 1W *", "Special character 'W' is not valid in this field"},
    {"0 0 0 ? * LL", "Special character 'L' is not valid in this field"},
    {"256 * * * * *", "Cron field value is out of range"},
    {"4294967295 * * * * *", "Cron field value is out of range"},
    {"0 0 0 * * * 2147483648", "Cron field value is out of range"},
    {"4294967296 * * * * *", "Cron field value is out of range"},
    {"99999999999 * * * * *", "Cron field value is out of range"},
    {"0 0 0 * * * 99999999999999999999999", "Cron field value is out of range"},
    {"0 0 0 ? * *#2",
     "The L and # special characters apply to a single day of week"},
    {"0 0 0 ? * MON-FRI#2",
     "The L and # special characters apply to a single day of week"},
    {"0 0 0 ? * 1,2L",
     "The L and # special characters apply to a single day of week"},
    {"0 0 0 ? * 1#2#3", "The # special character must have two fields"},
    {"0 0 0 ? * 1#", "The # special character must have two fields"},
    {"0 0 0 ? * MON#6",
     "The # special character must select the 1st to the 5th weekday"},
    {"0 0 0 ? * MON#0",
     "The # special character must select the 1st to the 5th weekday"},
    {"0 0 0 1-5W * ?",
     "The L and W special characters apply to a single day of month"},
    {"0 0 0 L,1 * ?",
     "The L and W special characters apply to a single day of month"},
    {"0 0 0 31 4,6,9,11 *", "Date specified by the expression is invalid"},
    {"0 0 0 30 2 *", "Date specified by the expression is invalid"},
    {"0 0 0 30W 2 ?", "Date specified by the expression is invalid"},
    // With several bad fields the first in parse order names the fault:
    // seconds, minutes, hours, day of week, day of month, month, year, date.
    {"60 60 0 0 * *", "Specified range exceeds maximum"},
    {"0 0 0 0 * 7", "Specified range exceeds maximum"},
    {"0 0 0 0 * *#2",
     "The L and # special characters apply to a single day of week"},
    {"0 0 0 0 13 *", "Specified range is less than minimum"},
    {"0 0 0 * 13 * 1969", "Specified range exceeds maximum"},
    {"0 0 0 30 2 * 2100", "Specified range exceeds maximum"},
};

TEST(MakeCron, RejectsBadExpressionsWithExactMessages) {
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(testing::Message() << "expression '" << c.text << "'");
    // Parsing happens inside the lambda, so the exception is raised where the helper can check its
    // type and message.
    testutil::expectThrowMessage<cron::bad_cronexpr>(
        [&] { cron::make_cron(c.text); }, c.message);
  }
}

// A delimiter ends a piece instead of separating two, so a trailing one adds no empty piece.
// "1,2," and "1,2" therefore split alike, and the pieces alone cannot reveal an expression that
// ends with a comma.
TEST(CronUtils, SplitCutsLikeDelimitedStreamReads) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(cron::utils::split("", ','), Pieces{});
  // The comma closes one empty piece and nothing follows it, so the result has one element, not
  // two.
  EXPECT_EQ(cron::utils::split(",", ','), Pieces{""});
  // The outer parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(cron::utils::split(",a,,b,", ','), (Pieces{"", "a", "", "b"}));
}

// A name becomes its index in the list, so SUN is 0 and FRI is 5. Replacing by substring would
// turn MONDAY into "1DAY", and the error for it could no longer quote the word that was written.
TEST(CronDetail, ReplaceOrdinalsReplacesWholeItemsOnly) {
  const auto& days = cron::cron_standard_traits::DAYS;
  // Commas, hyphens and slashes all end an item, so names inside ranges and before steps are
  // replaced too.
  EXPECT_EQ(cron::detail::replace_ordinals("MON-FRI,SUN/2", days), "1-5,0/2");
  EXPECT_EQ(cron::detail::replace_ordinals("MONDAY,XSAT", days), "MONDAY,XSAT");
}

}  // namespace
