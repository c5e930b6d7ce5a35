// The short and verbose listing.
#pragma once

#include <cstdint>

extern uint32_t total_original;
extern uint32_t total_compressed;

void list_header();
void list_entry();
// Four letters from "---W" for the DOS attribute word; buffer of 5 bytes.
void attribute_letters(uint16_t attributes, char* buffer);
const char* host_name(uint8_t host_os);
