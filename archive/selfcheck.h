// The self-extractor file: the module's own path, its image end, the search
// for the archive behind it and the check of the module part.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/run_state.h"
#include "vaveza/vaveza.h"

constexpr uint32_t SEARCH_LIMIT = vaveza::search_limit;

// A PE module's header fields that a code signature rewrites after the
// file is made: the image checksum and the certificate-table entry. They are
// left out of the self-check; a size of 0 means the field is not there (any
// module that is not PE). The headers must lie in the first PE_HEADER_LIMIT
// bytes.
constexpr uint32_t PE_HEADER_LIMIT = vaveza::pe_header_limit;
using SignedFields = vaveza::SignedFields;
SignedFields pe_signed_fields(const uint8_t* head, size_t size);

void find_own_program_path(char* buffer);
uint32_t mz_image_size(FILE* stream);
int32_t find_first_header(FILE* stream);
// Uses the archive stream of the run; leaves it at the main header.
void self_check();
