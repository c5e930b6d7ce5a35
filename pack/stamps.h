// The DOS stamps of what is packed, and the archive's own.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "pack/names.h"

namespace vaveza::pack {

// A DOS stamp in local time; a time before 1980 or after 2107 is pinned to
// the nearest end instead of wrapping into a wrong year (a 1970 file would
// read as 2098).
uint32_t dos_stamp_of(int64_t unix_time);

// The stamp of an input; a time the stamp cannot hold is warned of, once
// per file (`said` holds the files already named, one packed twice
// included).
uint32_t stamp_of_source(const Source& s, std::set<std::string>& said);

// The archive's own time: SOURCE_DATE_EPOCH when set, so that the same
// files give the same bytes, else the clock's. A value that is no time is
// an error (the message in `error`), not the clock's time instead.
bool archive_time(int64_t& t, std::string& error);

}  // namespace vaveza::pack
