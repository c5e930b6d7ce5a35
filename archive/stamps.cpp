#include "archive/stamps.h"
// Stub: to be implemented.
#include <cstdio>
bool is_leap_year(int) { return false; }
uint32_t unix_to_dos_stamp(int32_t) { return 0; }
int32_t dos_stamp_to_unix(uint32_t) { return 0; }
int32_t local_fields_to_unix(int, int, int, int, int, int) { return 0; }
void fill_stamp_pair(StampPair& p, uint8_t, uint32_t t) { p.dos_stamp = t; p.unix_time = 0; }
int compare_stamps(const StampPair&, const StampPair&) { return 0; }
void format_stamp(char* b, const StampPair&) { snprintf(b, 20, "1980-01-01 00:00:00"); }
