// What vaveza-pack needs from its host beyond standard C++: file times in the
// host's terms, and replacing a file by a whole new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The modification time of a file as seconds since 1970; false when it
// cannot be read (why then says why).
bool pack_modification_time(const std::string& path, int64_t& unix_time, std::string& why);
// Writes bytes to a new file beside path and renames it over path, so that
// path is either the old file or the whole new one, never a part. The new
// file is executable where the host has such a bit.
bool pack_replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why);
