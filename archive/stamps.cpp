#include "archive/stamps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

#include "vaveza/vaveza.h"

// The module reads every time through the stand-in's one local-time
// conversion, as DOS reads it through its run-time library.
static bool module_local_time(int64_t unix_time, std::tm& out) { return dos_local_time(unix_time, &out); }
static bool module_utc_time(int64_t unix_time, std::tm& out) { return dos_utc_time(unix_time, &out); }
static const vaveza::TimeZone module_zone{module_local_time, module_utc_time};

bool is_leap_year(int year) { return vaveza::is_leap_year(year); }

// A time the host cannot break down gives the stamp 0 rather than a made-up
// reading.
uint32_t unix_to_dos_stamp(int64_t unix_time) { return vaveza::unix_to_stamp(unix_time, module_zone); }

int64_t dos_stamp_to_unix(uint32_t dos_stamp) { return vaveza::stamp_to_unix(dos_stamp, module_zone); }

int64_t local_fields_to_unix(int year, int month, int day, int hour, int minute, int second) {
    return vaveza::local_fields_to_unix(year, month, day, hour, minute, second, module_zone);
}

namespace {

// The entries of an archive mostly share a few stamps, and each conversion
// asks the host's zone twice: the last few are kept, for as long as TZ
// names the zone they were made in.
struct StampMemo {
    uint8_t host_os = 0;
    uint32_t stored_time = 0;
    StampPair pair{};
    bool kept = false;
};
constexpr unsigned STAMP_MEMOS = 4;
StampMemo stamp_memos[STAMP_MEMOS];
unsigned next_stamp_memo = 0;
char memo_zone[128];  // '=' and TZ, or empty when TZ is unset

// False when TZ is too long to keep; the memos are then not used.
bool same_zone_as_memos() {
    const char* tz = getenv("TZ");
    size_t n = tz ? strlen(tz) + 1 : 0;
    if (n + 1 > sizeof memo_zone) {
        for (StampMemo& m : stamp_memos) m.kept = false;
        return false;
    }
    if ((memo_zone[0] == '=') != (tz != nullptr) || (tz && strcmp(memo_zone + 1, tz) != 0)) {
        for (StampMemo& m : stamp_memos) m.kept = false;
        memo_zone[0] = tz ? '=' : '\0';
        if (tz) memcpy(memo_zone + 1, tz, n);
    }
    return true;
}

}  // namespace

void fill_stamp_pair(StampPair& pair, uint8_t host_os, uint32_t stored_time) {
    bool memos = same_zone_as_memos();
    if (memos)
        for (const StampMemo& m : stamp_memos)
            if (m.kept && m.host_os == host_os && m.stored_time == stored_time) {
                pair = m.pair;
                return;
            }
    vaveza::Stamps s = vaveza::stamps_of_stored(host_os, stored_time, module_zone);
    pair.dos_stamp = s.dos_stamp;
    pair.unix_time = s.unix_time;
    if (memos) stamp_memos[next_stamp_memo++ % STAMP_MEMOS] = {host_os, stored_time, pair, true};
}

int compare_stamps(const StampPair& a, const StampPair& b) {
    if (a.dos_stamp < b.dos_stamp) return -1;
    if (a.dos_stamp > b.dos_stamp) return 1;
    return 0;
}

void format_stamp(char* buffer, const StampPair& pair) {
    std::string text = vaveza::format_stamp(pair.unix_time, module_zone);
    snprintf(buffer, 20, "%s", text.c_str());
}
