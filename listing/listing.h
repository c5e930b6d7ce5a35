// The short and verbose listing.
#pragma once

#include <cstdint>

// Sizes of the listed entries; additions wrap at 2^32.
extern uint32_t total_original;
extern uint32_t total_compressed;

void list_header();
// Headers before the first row (entry count 0), the row, the totals.
void list_entry();
// Four letters from "---W" for the DOS attribute word; buffer of 5 bytes.
void attribute_letters(uint16_t attributes, char* buffer);
// Name of an archiver host for the verbose rows; codes without a name give
// "UNKNOWN".
const char* host_name(uint8_t host_os);
