// The host's time zone is the format library's reading of it (TZ on POSIX,
// the system's zone and its rules for each year on Windows): one copy.
#include <ctime>

#include "platform/host.h"
#include "vaveza/vaveza.h"

bool host_local_time(int64_t unix_time, struct tm* out) { return vaveza::system_time_zone().local(unix_time, *out); }

bool host_utc_time(int64_t unix_time, struct tm* out) { return vaveza::system_time_zone().utc(unix_time, *out); }
