// Making the missing directories of a target name.
#pragma once

#include <cstdint>

int make_directories(const char* target_name, uint16_t file_type);
// Both give positions as offsets into the text; next_separator gives -1 for none.
int skip_path_prefix(const char* path);
int next_separator(const char* text, int position, uint16_t file_type);
