// The Windows host's local time to seconds: the runtime's mktime does not
// follow the system's zone, so the fields are read as UTC and the zone's
// offset at that moment is taken off.
#include <cstdint>
#include <ctime>

#include "platform/host.h"

// Days from 1970-01-01 of a proleptic Gregorian date; month may be any
// number (it is carried into the year), day any offset.
static int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    int64_t m = month + 1;  // 1..12
    year -= m <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (day - 1);
}

int64_t host_make_local_time(struct tm* tm) {
    // The fields as if they were UTC; then the zone's offset at that moment,
    // looked up twice so a change of offset in between is met.
    int64_t as_utc = days_from_civil(int64_t(tm->tm_year) + 1900, tm->tm_mon, tm->tm_mday) * 86400 +
                     int64_t(tm->tm_hour) * 3600 + int64_t(tm->tm_min) * 60 + tm->tm_sec;
    int64_t guess = as_utc;
    for (int i = 0; i < 2; i++) {
        struct tm local;
        if (!host_local_time(guess, &local)) return -1;
        int64_t shown = days_from_civil(int64_t(local.tm_year) + 1900, local.tm_mon, local.tm_mday) * 86400 +
                        int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60 + local.tm_sec;
        guess += as_utc - shown;
    }
    return guess;
}

