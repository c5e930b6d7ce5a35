#include "archive/stamps.h"

#include <cstdint>
#include <cstdio>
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

void fill_stamp_pair(StampPair& pair, uint8_t host_os, uint32_t stored_time) {
    vaveza::Stamps s = vaveza::stamps_of_stored(host_os, stored_time, module_zone);
    pair.dos_stamp = s.dos_stamp;
    pair.unix_time = s.unix_time;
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
