// Making the missing directories of a target name.
#pragma once

#include <cstdint>

// Makes the missing directories on the target name (its last component too
// for a directory entry), asking once unless y or m is given; true when
// every one is there afterwards, false when one could not be made (that is
// reported) or the user said No.
bool make_directories(const char* target_name, uint16_t file_type);
// Both give positions as offsets into the text; next_separator gives -1 for none.
int skip_path_prefix(const char* path);
int next_separator(const char* text, int position, uint16_t file_type);
