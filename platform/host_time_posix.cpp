// The POSIX host's local time to seconds (mktime, with the minutes an
// archive's entries share kept).
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/host.h"

// mktime reads the zone file's status at every call. The entries of an
// archive often share a minute: the conversion of a minute's first second is
// kept, and a second of it is that plus the seconds where the local time
// shows no change of offset in between (localtime_r reads the zone once);
// anything else goes to mktime.
namespace {
struct MinuteMemo {
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0;
    int64_t start = 0;
    long offset = 0;
    bool kept = false;
};
constexpr unsigned MINUTE_MEMOS = 8;
MinuteMemo minutes[MINUTE_MEMOS];
unsigned next_minute = 0;
std::string minutes_zone;

bool same_minute(const MinuteMemo& m, const struct tm& tm) {
    return m.kept && m.min == tm.tm_min && m.hour == tm.tm_hour && m.mday == tm.tm_mday && m.mon == tm.tm_mon &&
           m.year == tm.tm_year;
}

bool shows(time_t t, const struct tm& in, long offset, struct tm& out) {
    return localtime_r(&t, &out) && out.tm_gmtoff == offset && out.tm_sec == in.tm_sec && out.tm_min == in.tm_min &&
           out.tm_hour == in.tm_hour && out.tm_mday == in.tm_mday && out.tm_mon == in.tm_mon &&
           out.tm_year == in.tm_year;
}
// The last plain conversion: its fields, the broken-down time it gave and
// its result.
struct SecondMemo {
    MinuteMemo minute;
    int second = 0;
    struct tm out {};
    int64_t t = 0;
    bool kept = false;
};
SecondMemo last_second;

void keep_second(const struct tm& in, const struct tm& out, int64_t t) {
    MinuteMemo& m = last_second.minute;
    m.year = in.tm_year;
    m.mon = in.tm_mon;
    m.mday = in.tm_mday;
    m.hour = in.tm_hour;
    m.min = in.tm_min;
    m.kept = true;
    last_second.second = in.tm_sec;
    last_second.out = out;
    last_second.t = t;
    last_second.kept = true;
}
}  // namespace

int64_t host_make_local_time(struct tm* tm) {
    const char* tz = getenv("TZ");
    std::string zone = tz ? std::string(1, '=') + tz : std::string();
    if (zone != minutes_zone) {
        for (MinuteMemo& m : minutes) m.kept = false;
        last_second.kept = false;
        minutes_zone = zone;
    }
    struct tm in = *tm, out;
    bool plain = in.tm_isdst < 0 && in.tm_sec >= 0 && in.tm_sec < 60;
    // The very second converted last (entries often share their stamp) is
    // what it was then: same fields, same zone.
    if (plain && last_second.kept && same_minute(last_second.minute, in) && last_second.second == in.tm_sec) {
        *tm = last_second.out;
        return last_second.t;
    }
    last_second.kept = false;
    if (plain)
        for (const MinuteMemo& m : minutes)
            if (same_minute(m, in)) {
                time_t t = time_t(m.start + in.tm_sec);
                if (!shows(t, in, m.offset, out)) break;
                *tm = out;
                keep_second(in, out, int64_t(t));
                return int64_t(t);
            }
    time_t t = mktime(tm);
    if (t == time_t(-1) || !plain) return int64_t(t);
    keep_second(in, *tm, int64_t(t));
    struct tm first = in;
    first.tm_sec = 0;
    if (shows(t - in.tm_sec, first, tm->tm_gmtoff, out)) {
        MinuteMemo& m = minutes[next_minute++ % MINUTE_MEMOS];
        m.year = in.tm_year;
        m.mon = in.tm_mon;
        m.mday = in.tm_mday;
        m.hour = in.tm_hour;
        m.min = in.tm_min;
        m.start = int64_t(t) - in.tm_sec;
        m.offset = tm->tm_gmtoff;
        m.kept = true;
    }
    return int64_t(t);
}
