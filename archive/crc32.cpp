#include "archive/crc32.h"

#include "libvaveza/crc32.h"

uint32_t crc_register;
bool crc32_folding = false;

// The tables are the library's, made by the compiler; what is left to
// start-up is choosing the wide path.
void crc32_make_table() { crc32_folding = vaveza::detail::crc32_can_fold(); }

void crc32_update(const uint8_t* bytes, size_t count) {
    crc_register = vaveza::detail::crc32_run(crc_register, bytes, count, crc32_folding);
}
