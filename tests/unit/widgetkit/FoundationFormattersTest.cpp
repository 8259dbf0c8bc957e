// The Foundation stand-ins the widgets rely on: ISO 8601 dates, calendar addition and the
// byte-count formatter.
#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/Calendar.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

using namespace std::chrono;

// Builds the expected dates without the parser under test. The time of day is simply added to
// midnight UTC, and nothing checks the ranges.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Date(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

// The zone offset is subtracted to reach UTC: 11:26:53+02:00 and 04:56:53-04:30 are both
// 09:26:53Z.
TEST(ISO8601, ParsesTheInternetFormWithZoneDesignators) {
    struct Case {
        const char* text;
        Date date;
    };
    const Case cases[] = {
        {"2026-03-14T09:26:53Z", utc(2026, 3, 14, 9, 26, 53)},
        {"2026-03-14T11:26:53+02:00", utc(2026, 3, 14, 9, 26, 53)},
        {"2026-03-14T04:56:53-04:30", utc(2026, 3, 14, 9, 26, 53)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"0001-01-01T00:00:00Z", distantPast()},
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
    };
    for (const Case& c : cases) EXPECT_EQ(parseISO8601(c.text), c.date) << c.text;
}

// The whole text must match, so a space at either end is refused, as are fractions of a second, a
// missing zone and short fields. Days are checked against the calendar: 2023 has no 29 February.
TEST(ISO8601, RefusesEverythingElse) {
    for (const char* bad :
         {"2026-03-14T09:26:53.5Z", "2026-03-14T09:26:53", "2026-03-14T09:26Z", "2026-3-14T09:26:53Z",
          "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-03-14T09:26:53+2:00",
          "2026-03-14T09:26:53+02", "2026-03-14T09:26:53+24:00", "2026-03-14T09:26:53Z ",
          " 2026-03-14T09:26:53Z", "2026-03-14T09:26:5aZ", "+2026-03-14T09:26:53Z", ""}) {
        EXPECT_FALSE(parseISO8601(bad)) << bad;
    }
}

TEST(ISO8601, FormatsInUTCToWholeSeconds) {
    EXPECT_EQ(formatISO8601(utc(2026, 3, 14, 9, 26, 53) + microseconds(999999)), "2026-03-14T09:26:53Z");
    EXPECT_EQ(formatISO8601(distantPast()), "0001-01-01T00:00:00Z");
    // Before 1970 the count of seconds is negative, so rounding must go down: cutting -0.5 s
    // towards zero would print 1970-01-01T00:00:00Z.
    EXPECT_EQ(formatISO8601(utc(1969, 12, 31, 23, 59, 59) + microseconds(500000)), "1969-12-31T23:59:59Z");
    // Only years 1 to 9999 fit the four digits; a second earlier, or year 10000, gives no text.
    EXPECT_FALSE(formatISO8601(distantPast() - seconds(1)));
    EXPECT_FALSE(formatISO8601(utc(10000, 1, 1, 0, 0, 0)));
}

TEST(Calendar, AddsMinutesInLocalTimeKeepingTheFraction) {
    tessary::testing::ScopedEnv tz("TZ", "Asia/Kolkata");  // +05:30, no clock changes
    // The quarter second must survive the addition, which here also crosses into a new year.
    Date start = *parseISO8601("2026-12-31T23:58:00+05:30") + microseconds(250000);
    EXPECT_EQ(Calendar::dateByAddingMinutes(start, 5),
              *parseISO8601("2027-01-01T00:03:00+05:30") + microseconds(250000));
    EXPECT_EQ(Calendar::dateByAddingMinutes(distantPast(), 5), distantPast() + minutes(5));
}

// Units step by 1024, with no decimals for KB, up to one for MB and two for GB. Rounding can move
// a value to the next unit: 1048575 bytes is 1023.999 KB, which would round to 1,024 KB and so
// reads "1 MB". The lowest int64 has no positive counterpart, so it cannot simply be negated
// before formatting.
TEST(ByteCountFormatter, MemoryStyleTable) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1537, "2 KB"},
        {1023 * 1024, "1,023 KB"},
        {1048575, "1 MB"},
        {1048576, "1 MB"},
        {1572864, "1.5 MB"},
        {10 * 1048576 + 104858, "10.1 MB"},
        {1073741824, "1 GB"},
        {1342177280, "1.25 GB"},
        {1099511627776LL, "1 TB"},
        {-1536, "-2 KB"},
        {std::numeric_limits<std::int64_t>::max(), "8 EB"},
        {std::numeric_limits<std::int64_t>::min(), "-8 EB"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatByteCountMemoryStyle(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tessary::foundation
