/*
 * Turns file times into DOS stamps, pinned to the years 1980 to 2107, and picks the archive's own
 * time. stamp_of_source adds a warning and leaves the pinning to dos_stamp_of, so both must keep
 * the same year limits.
 */
#include "pack/stamps.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "pack/messages.h"
#include "pack/writer.h"
#include "vaveza/vaveza.h"

namespace vaveza::pack {

uint32_t dos_stamp_of(int64_t unix_time) {
    struct tm tm {};
    // The upper half is the date: 0x0021 is year 0 from 1980, month 1 (1 << 5) and day 1.
    if (!vaveza::system_time_zone().local(unix_time, tm) || tm.tm_year + 1900 < 1980) return 0x00210000;  // 1980-01-01 00:00:00
    if (tm.tm_year + 1900 > 2107) return 0xFF9FBF7D;                            // 2107-12-31 23:59:58
    return pack_dos_stamp(unix_time);
}

uint32_t stamp_of_source(const Source& s, std::set<std::string>& said) {
    struct tm tm {};
    int year = vaveza::system_time_zone().local(s.mtime, tm) ? tm.tm_year + 1900 : 0;  // no reading: as the earliest
    // Device and inode name a file under whatever path it came; folders go by path.
    std::string id = s.directory ? s.disk_path : std::to_string(s.device) + ":" + std::to_string(s.inode);
    if ((year < 1980 || year > 2107) && said.insert(id).second)
        warn(s.disk_path + ": modified " + (year < 1980 ? "before 1980" : "after 2107") +
             ", which a DOS stamp cannot hold; stored as " + (year < 1980 ? "1980-01-01 00:00:00" : "2107-12-31 23:59:58"));
    return dos_stamp_of(s.mtime);
}

bool archive_time(int64_t& t, std::string& error) {
    if (const char* e = getenv("SOURCE_DATE_EPOCH"); e && *e) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(e, &end, 10);
        // "12x" stops at the 'x', so *end is set; a number too large sets errno, hence its reset
        // above.
        if (*end || errno || v < 0) {
            error = std::string("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '") + e + "'";
            return false;
        }
        t = v;
        return true;
    }
    t = int64_t(time(nullptr));
    return true;
}

}  // namespace vaveza::pack
