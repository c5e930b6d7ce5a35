// The self-extractor file: the module's own path, its image end, the search
// for the archive behind it and the check of the module part.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/run_state.h"

constexpr uint32_t SEARCH_LIMIT = 0x40000;

void find_own_program_path(char* buffer);
uint32_t mz_image_size(FILE* stream);
int32_t find_first_header(FILE* stream);
// Uses the archive stream of the run; leaves it at the main header.
void self_check();
