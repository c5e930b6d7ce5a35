#include "archive/headers.h"
// Stub: to be implemented.
EntryHeader entry;
ArchiveInfo archive_info;
int read_archive_byte(FILE*) { return 0; }
uint16_t read_archive_word(FILE*) { return 0; }
uint32_t read_archive_dword(FILE*) { return 0; }
size_t read_archive_block(uint8_t*, size_t, FILE*) { return 0; }
int read_basic_header(bool) { return 0; }
bool is_dos_like_host(uint8_t h) { return h == 0 || h == 10 || h == 11; }
int path_part_length(const char*) { return 0; }
