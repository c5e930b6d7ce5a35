// CRC-32 (reflected polynomial 0xEDB88320) with one shared register.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint32_t crc_register;

void crc32_make_table();
void crc32_update(const uint8_t* bytes, size_t count);
