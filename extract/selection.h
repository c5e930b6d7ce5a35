// Entry selection by file arguments and wildcards.
#pragma once

#include <cstdint>

uint32_t match_file_arguments();
int wildcard_match(const char* name, const char* pattern);
