#include "listing/listing.h"
// Stub: to be implemented.
uint32_t total_original;
uint32_t total_compressed;
void list_header() {}
void list_entry() {}
void attribute_letters(uint16_t, char* b) { b[0] = 0; }
const char* host_name(uint8_t) { return ""; }
