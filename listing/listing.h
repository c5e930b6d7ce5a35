// The short and verbose listing.
#pragma once

#include <cstdint>

// Sizes of the listed entries, summed in 64 bits: an archive of many entries
// can hold more than 4 GiB.
extern uint64_t total_original;
extern uint64_t total_compressed;

void list_header();
// Headers before the first row (entry count 0), the row, the totals.
void list_entry();
// Four letters from "---W" for the DOS attribute word; buffer of 5 bytes.
void attribute_letters(uint16_t attributes, char* buffer);

namespace sfx {

// compression_ratio of the totals; sums past 32 bits are scaled down together
// first, so below 4 GiB the result is exactly that of the 32-bit ratio.
uint16_t totals_ratio();
// Name of an archiver host for the verbose rows; codes without a name give
// "UNKNOWN".
const char* host_name(uint8_t host_os);

}  // namespace sfx
