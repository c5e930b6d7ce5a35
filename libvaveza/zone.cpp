// Time zones: the host's (standard C and POSIX on every host but Windows,
// whose runtime does not follow the system's zone), and UTC.
#include "vaveza/vaveza.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace vaveza {

namespace {

#ifdef _WIN32

bool system_time_of(int64_t unix_time, SYSTEMTIME& st) {
    // FILETIME counts 100 ns from 1601; its range ends in 30828.
    if (unix_time < -11644473600LL || unix_time > 910692730085LL) return false;
    uint64_t v = uint64_t(unix_time * 10000000 + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(v);
    ft.dwHighDateTime = DWORD(v >> 32);
    return FileTimeToSystemTime(&ft, &st) != 0;
}

void tm_of(const SYSTEMTIME& st, std::tm& out) {
    out = std::tm{};
    out.tm_year = st.wYear - 1900;
    out.tm_mon = st.wMonth - 1;
    out.tm_mday = st.wDay;
    out.tm_hour = st.wHour;
    out.tm_min = st.wMinute;
    out.tm_sec = st.wSecond;
    out.tm_wday = st.wDayOfWeek;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    out.tm_yday = before[st.wMonth - 1] + st.wDay - 1 + (is_leap_year(st.wYear) && st.wMonth > 2 ? 1 : 0);
    out.tm_isdst = -1;
}

bool host_utc(int64_t unix_time, std::tm& out) {
    SYSTEMTIME st;
    if (!system_time_of(unix_time, st)) return false;
    tm_of(st, out);
    out.tm_isdst = 0;
    return true;
}

// The system's zone and its rules for the year in question.
bool host_local(int64_t unix_time, std::tm& out) {
    SYSTEMTIME utc, local;
    if (!system_time_of(unix_time, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
    tm_of(local, out);
    return true;
}

#else

bool host_local(int64_t unix_time, std::tm& out) {
    static const bool zone_read = (tzset(), true);
    (void)zone_read;
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return localtime_r(&t, &out) != nullptr;
}

bool host_utc(int64_t unix_time, std::tm& out) {
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return gmtime_r(&t, &out) != nullptr;
}

#endif

const TimeZone system_zone{host_local, host_utc};

// UTC by arithmetic alone, the same on every host.
bool utc_breakdown(int64_t unix_time, std::tm& out) {
    // Days from the epoch to a civil date, inverted (proleptic Gregorian).
    int64_t days = unix_time >= 0 ? unix_time / 86400 : -((-unix_time + 86399) / 86400);
    int64_t secs = unix_time - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    if (year - 1900 < -2147483647 || year - 1900 > 2147483647) return false;
    out = std::tm{};
    out.tm_year = int(year - 1900);
    out.tm_mon = int(month - 1);
    out.tm_mday = int(day);
    out.tm_hour = int(secs / 3600);
    out.tm_min = int(secs / 60 % 60);
    out.tm_sec = int(secs % 60);
    out.tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = is_leap_year(int(year));
    out.tm_yday = before[month - 1] + int(day) - 1 + (leap && month > 2 ? 1 : 0);
    return true;
}

const TimeZone utc_zone{utc_breakdown, utc_breakdown};

}  // namespace

const TimeZone& system_time_zone() { return system_zone; }

const TimeZone& utc_time_zone() { return utc_zone; }

}  // namespace vaveza
