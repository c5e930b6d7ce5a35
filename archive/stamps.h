// Time stamps: DOS date-time stamps and Unix times, kept side by side.
#pragma once

#include <cstdint>

struct StampPair {
    uint32_t dos_stamp;  // local time, date in the high word
    // Seconds since 1970-01-01 00:00:00 UTC; 64 bits, so stamps up to 2107
    // are shown as they are rather than held at the end of 2038.
    int64_t unix_time;
};

bool is_leap_year(int year);
uint32_t unix_to_dos_stamp(int64_t unix_time);
int64_t dos_stamp_to_unix(uint32_t dos_stamp);
int64_t local_fields_to_unix(int year, int month, int day, int hour, int minute, int second);
void fill_stamp_pair(StampPair& pair, uint8_t host_os, uint32_t stored_time);
int compare_stamps(const StampPair& a, const StampPair& b);
// Writes "YYYY-MM-DD HH:MM:SS" (19 characters and a NUL) into buffer.
void format_stamp(char* buffer, const StampPair& pair);
