#include "archive/crc32.h"
// Stub: to be implemented.
uint32_t crc_register;
void crc32_make_table() {}
void crc32_update(const uint8_t*, size_t) {}
