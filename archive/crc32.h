// CRC-32 (reflected polynomial 0xEDB88320) with one shared register.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint32_t crc_register;

// Set by crc32_make_table when the processor can fold long runs with
// carry-less multiplies; clearing it keeps every run on the byte tables.
extern bool crc32_folding;

void crc32_make_table();
void crc32_update(const uint8_t* bytes, size_t count);
