#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "archive/stamps.h"

namespace {

void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

uint32_t stamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return uint32_t(year - 1980) << 25 | uint32_t(month) << 21 | uint32_t(day) << 16 | uint32_t(hour) << 11 |
           uint32_t(minute) << 5 | uint32_t(second / 2);
}

int64_t utc_seconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t));
}

std::string shown(int64_t unix_time) {
    StampPair p{0, unix_time};
    char buffer[20];
    format_stamp(buffer, p);
    return buffer;
}

TEST(Stamps, LeapYears) {
    for (int y : {1980, 1996, 2000, 2004, 2104, 2400}) EXPECT_TRUE(is_leap_year(y)) << y;
    for (int y : {1900, 1981, 2001, 2100, 2200}) EXPECT_FALSE(is_leap_year(y)) << y;
}

TEST(Stamps, KnownValuesInUtc) {
    use_zone("UTC");
    EXPECT_EQ(dos_stamp_to_unix(0x00210000), 315532800);
    EXPECT_EQ(unix_to_dos_stamp(315532800), 0x00210000u);
    EXPECT_EQ(shown(315532800), "1980-01-01 00:00:00");
    EXPECT_EQ(dos_stamp_to_unix(stamp(2004, 3, 1)), 1078099200);
    EXPECT_EQ(dos_stamp_to_unix(0), 0);
    EXPECT_EQ(shown(0), "1970-01-01 00:00:00");
}

// Every day a stamp can hold, at a time of day that walks with it, against
// the C library's own calendar; past 2038 too.
TEST(Stamps, EveryDayConvertsBothWaysInUtc) {
    use_zone("UTC");
    int n = 0;
    for (int year = 1980; year <= 2107; year++)
        for (int month = 1; month <= 12; month++)
            for (int day = 1; day <= 31; day++, n++) {
                int64_t want = utc_seconds(year, month, day, n % 24, n % 60, (n % 30) * 2);
                struct tm check;
                time_t t = time_t(want);
                gmtime_r(&t, &check);
                if (check.tm_mday != day) continue;  // no such day
                uint32_t s = stamp(year, month, day, n % 24, n % 60, (n % 30) * 2);
                ASSERT_EQ(dos_stamp_to_unix(s), want) << year << "-" << month << "-" << day;
                ASSERT_EQ(unix_to_dos_stamp(want), s) << year << "-" << month << "-" << day;
            }
}

TEST(Stamps, OutOfRangeFieldsRollOver) {
    use_zone("UTC");
    struct Case {
        const char* what;
        int year, month, day, hour, minute, second;
        int64_t want;
    } cases[] = {
        {"60 seconds", 2001, 5, 6, 7, 8, 60, utc_seconds(2001, 5, 6, 7, 9, 0)},
        {"minute 63", 2001, 5, 6, 7, 63, 0, utc_seconds(2001, 5, 6, 8, 3, 0)},
        {"hour 24", 2001, 5, 6, 24, 0, 0, utc_seconds(2001, 5, 7)},
        {"day 0", 2001, 5, 0, 0, 0, 0, utc_seconds(2001, 4, 30)},
        {"February 31st", 2001, 2, 31, 0, 0, 0, utc_seconds(2001, 3, 3)},
        {"month 0 reads as January", 2001, 0, 9, 0, 0, 0, utc_seconds(2001, 1, 9)},
        {"month 13", 1999, 13, 2, 0, 0, 0, utc_seconds(2000, 1, 2)},
        {"month 15 counts the next year's leap day", 1999, 15, 1, 0, 0, 0, utc_seconds(2000, 3, 1)},
        {"month 14 of the last year", 2107, 14, 1, 0, 0, 0, utc_seconds(2108, 2, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(local_fields_to_unix(c.year, c.month, c.day, c.hour, c.minute, c.second), c.want) << c.what;
        if (c.second % 2 == 0 && c.hour < 32 && c.minute < 64) {
            EXPECT_EQ(dos_stamp_to_unix(stamp(c.year, c.month, c.day, c.hour, c.minute, c.second)), c.want) << c.what;
        }
    }
}

TEST(Stamps, ZonesShiftTheReading) {
    use_zone("UTC");
    uint32_t s = stamp(2010, 7, 15, 12, 30, 10);
    int64_t at_utc = dos_stamp_to_unix(s);
    use_zone("XXX-1");  // one hour east, no daylight saving
    EXPECT_EQ(dos_stamp_to_unix(s), at_utc - 3600);
    EXPECT_EQ(unix_to_dos_stamp(at_utc - 3600), s);
    use_zone("XXX-10");  // the local day differs from the UTC day
    EXPECT_EQ(dos_stamp_to_unix(stamp(2010, 3, 1, 2, 0, 0)), utc_seconds(2010, 2, 28, 16));
    EXPECT_EQ(dos_stamp_to_unix(stamp(2010, 12, 31, 23, 0, 0)), utc_seconds(2010, 12, 31, 13));
    use_zone("PST8");
    EXPECT_EQ(dos_stamp_to_unix(stamp(2010, 3, 31, 20, 0, 0)), utc_seconds(2010, 4, 1, 4));
    EXPECT_EQ(shown(dos_stamp_to_unix(0)), "1969-12-31 16:00:00");
}

// The offset is the one in force at the fields read as UTC, so near a
// daylight-saving change the result can be an hour off the exact inverse.
TEST(Stamps, DaylightSavingOffsetIsTakenAtTheFieldsReadAsUtc) {
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");  // summer time from 2021-03-28 01:00 UTC
    EXPECT_EQ(dos_stamp_to_unix(stamp(2021, 7, 1, 12)), utc_seconds(2021, 7, 1, 10));
    EXPECT_EQ(dos_stamp_to_unix(stamp(2021, 1, 1, 12)), utc_seconds(2021, 1, 1, 11));
    EXPECT_EQ(dos_stamp_to_unix(stamp(2021, 3, 28, 3, 30)), utc_seconds(2021, 3, 28, 1, 30));
    // 01:30 local is 00:30 UTC, but 01:30 read as UTC is already summer time.
    EXPECT_EQ(dos_stamp_to_unix(stamp(2021, 3, 28, 1, 30)), utc_seconds(2021, 3, 27, 23, 30));
    EXPECT_EQ(unix_to_dos_stamp(int32_t(utc_seconds(2021, 3, 28, 0, 30))), stamp(2021, 3, 28, 1, 30));
    EXPECT_EQ(shown(int32_t(utc_seconds(2021, 7, 1, 10))), "2021-07-01 12:00:00");
}

TEST(Stamps, TimesOutsideTheStampOrUnixRange) {
    use_zone("UTC");
    // Before 1980 the year field wraps: 1975 is 123, later than 2102.
    uint32_t s1975 = unix_to_dos_stamp(int32_t(utc_seconds(1975, 6, 1, 10)));
    EXPECT_EQ(s1975 >> 25, 123u);
    EXPECT_EQ(s1975 & 0x01FFFFFF, stamp(1980, 6, 1, 10) & 0x01FFFFFF);
    StampPair old_file{}, late{};
    fill_stamp_pair(old_file, 2, uint32_t(utc_seconds(1975, 6, 1, 10)));
    fill_stamp_pair(late, 0, stamp(2102, 12, 31, 23, 59, 58));
    EXPECT_EQ(compare_stamps(old_file, late), 1);

    // Bit 31 of a stored Unix time: a time before 1970, read as such.
    StampPair p{};
    fill_stamp_pair(p, 8, 0x80000000u);
    EXPECT_EQ(p.unix_time, INT32_MIN);
    EXPECT_EQ(p.dos_stamp, 49u << 25 | (stamp(1980, 12, 13, 20, 45, 52) & 0x01FFFFFF));  // (1901 - 1980) mod 128
    EXPECT_EQ(shown(p.unix_time), "1901-12-13 20:45:52");

    // Stamps past 2038-01-19 03:14:07 UTC go on counting, up to the last
    // field values a stamp can hold, and show what they say.
    EXPECT_EQ(dos_stamp_to_unix(stamp(2038, 1, 19, 3, 14, 6)), int64_t(INT32_MAX) - 1);
    EXPECT_EQ(dos_stamp_to_unix(stamp(2038, 1, 19, 3, 14, 8)), int64_t(INT32_MAX) + 1);
    EXPECT_EQ(dos_stamp_to_unix(0xFFFFFFFF), utc_seconds(2108, 3, 31, 31, 63, 62));
    EXPECT_EQ(shown(dos_stamp_to_unix(stamp(2107, 12, 31, 23, 59, 58))), "2107-12-31 23:59:58");
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(shown(dos_stamp_to_unix(stamp(2040, 7, 1, 12, 30, 0))), "2040-07-01 12:30:00");
    EXPECT_EQ(unix_to_dos_stamp(dos_stamp_to_unix(stamp(2099, 1, 2, 3, 4, 6))), stamp(2099, 1, 2, 3, 4, 6));
}

TEST(Stamps, PairsAndComparison) {
    use_zone("UTC");
    StampPair even{}, odd{}, dos{};
    fill_stamp_pair(even, 2, 1000000000);
    fill_stamp_pair(odd, 2, 1000000001);
    EXPECT_EQ(even.unix_time, 1000000000);
    EXPECT_EQ(odd.unix_time, 1000000001);
    EXPECT_EQ(compare_stamps(even, odd), 0);  // two-second resolution
    fill_stamp_pair(dos, 0, even.dos_stamp);
    EXPECT_EQ(dos.dos_stamp, even.dos_stamp);
    EXPECT_EQ(dos.unix_time, 1000000000);

    // The same stored time read again after the zone has changed is read in
    // the new zone, for a DOS stamp and for a stored Unix time alike.
    uint32_t noon = stamp(2021, 7, 1, 12);
    for (const char* zone : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC"}) {
        use_zone(zone);
        StampPair first{}, again{}, stored_unix{};
        fill_stamp_pair(first, 0, noon);
        fill_stamp_pair(again, 0, noon);
        fill_stamp_pair(stored_unix, 2, uint32_t(utc_seconds(2021, 7, 1, 12)));
        EXPECT_EQ(first.unix_time, dos_stamp_to_unix(noon)) << zone;
        EXPECT_EQ(again.unix_time, first.unix_time) << zone;
        EXPECT_EQ(stored_unix.dos_stamp, unix_to_dos_stamp(utc_seconds(2021, 7, 1, 12))) << zone;
    }
    use_zone("UTC");

    StampPair a{0x7FFFFFFF, 0}, b{0x80000000u, 0};
    EXPECT_EQ(compare_stamps(a, b), -1);
    EXPECT_EQ(compare_stamps(b, a), 1);
    EXPECT_EQ(compare_stamps(a, a), 0);
}

}  // namespace
