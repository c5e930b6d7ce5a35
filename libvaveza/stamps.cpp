// DOS date-time stamps and Unix times, through one time zone.
#include <cstdio>

#include "vaveza/vaveza.h"

namespace vaveza {

namespace {

const uint8_t month_lengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int64_t days_to_new_year(int year) {
    if (year <= 2000) {
        int k = year - 1973;
        return int64_t(k / 4) * 1461 + (k % 4) * 365 + 1096;
    }
    int k = year - 2001;
    return 11323 + int64_t(k / 100) * 36524 + ((k % 100) / 4) * 1461 + ((k % 100) % 4) * 365;
}

}  // namespace

bool is_leap_year(int year) {
    if (year % 400 == 0) return true;
    if (year % 100 == 0) return false;
    return year % 4 == 0;
}

uint32_t unix_to_stamp(int64_t unix_time, const TimeZone& zone) {
    std::tm t;
    if (!zone.local(unix_time, t)) return 0;
    // Unsigned arithmetic: years before 1980 wrap into the 7-bit year field,
    // as the stamp has no room for them.
    uint32_t year = uint32_t(t.tm_year + 1900 - 1980);
    return (year << 25) + (uint32_t(t.tm_mon + 1) << 21) + (uint32_t(t.tm_mday) << 16) +
           (uint32_t(t.tm_hour) << 11) + (uint32_t(t.tm_min) << 5) + uint32_t(t.tm_sec) / 2;
}

int64_t stamp_to_unix(uint32_t dos_stamp, const TimeZone& zone) {
    if (dos_stamp == 0) return 0;
    int year = 1980 + int(dos_stamp >> 25);
    int month = int((dos_stamp >> 21) & 0x0F);
    int day = int((dos_stamp >> 16) & 0x1F);
    int hour = int((dos_stamp >> 11) & 0x1F);
    int minute = int((dos_stamp >> 5) & 0x3F);
    int second = 2 * int(dos_stamp & 0x1F);
    return local_fields_to_unix(year, month, day, hour, minute, second, zone);
}

// Fields out of range are not checked: they roll over through the arithmetic,
// so minute 60 is the next hour and day 0 the last day of the month before.
// Months 13 to 15 have no entry in the month table; they are read the same way,
// as January to March of the following year. Stamps from 2038 on lie beyond a
// 32-bit Unix time, so the whole sum is formed in 64 bits.
int64_t local_fields_to_unix(int year, int month, int day, int hour, int minute, int second, const TimeZone& zone) {
    if (month > 12) {
        year += (month - 1) / 12;
        month = (month - 1) % 12 + 1;
    }
    int64_t days = days_to_new_year(year);
    for (int m = 1; m < month; m++) {
        days += month_lengths[m];
        if (m == 2 && is_leap_year(year)) days++;
    }
    int64_t as_utc = (((days + day - 1) * 24 + hour) * 60 + minute) * 60 + second;

    // Zone offset in force at the instant read as UTC; a reading the zone
    // cannot make leaves it at 0.
    int64_t offset = 0;
    std::tm local, utc;
    if (zone.local(as_utc, local) && zone.utc(as_utc, utc)) {
        offset = int64_t(local.tm_hour * 60 + local.tm_min) * 60 - int64_t(utc.tm_hour * 60 + utc.tm_min) * 60;
        int d1 = local.tm_mday, d2 = utc.tm_mday;
        if (d1 == 1 && d2 >= 28) offset += 86400;
        else if (d2 == 1 && d1 >= 28) offset -= 86400;
        else if (d1 > d2) offset += 86400;
        else if (d1 < d2) offset -= 86400;
        offset %= 86400;
    }
    return as_utc - offset;
}

Stamps stamps_of_stored(uint8_t host_os, uint32_t stored_time, const TimeZone& zone) {
    Stamps s;
    if (host_stores_unix_time(host_os)) {
        // Stored as a signed 32-bit count: values with bit 31 set are times
        // before 1970.
        s.unix_time = int32_t(stored_time);
        s.dos_stamp = unix_to_stamp(s.unix_time, zone);
    } else {
        s.dos_stamp = stored_time;
        s.unix_time = stamp_to_unix(stored_time, zone);
    }
    return s;
}

std::string format_stamp(int64_t unix_time, const TimeZone& zone) {
    std::tm t;
    char buffer[32];
    if (!zone.local(unix_time, t)) return "0000-00-00 00:00:00";  // same width as a real reading
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t.tm_year + 1900) % 10000u,
                  unsigned(t.tm_mon + 1) % 100u, unsigned(t.tm_mday) % 100u, unsigned(t.tm_hour) % 100u,
                  unsigned(t.tm_min) % 100u, unsigned(t.tm_sec) % 100u);
    return buffer;
}

}  // namespace vaveza
