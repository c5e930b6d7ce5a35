// Entry selection by file arguments and wildcards.
#pragma once

#include <cstdint>

// Position + 1 of the first file argument that selects the current entry,
// or 0 when none does.
uint32_t match_file_arguments();
// Whether the name matches the DOS-style pattern (see selection.cpp).
bool wildcard_match(const char* name, const char* pattern);
