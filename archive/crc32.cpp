#include "archive/crc32.h"

#include <cstring>

uint32_t crc_register;

// Eight tables for slicing-by-8: table[0] is the classic byte table, table[k]
// advances a byte that sits k positions further back. The output path runs a
// full window through here per block, so the wide loop pays off there.
static uint32_t crc_table[8][256];

void crc32_make_table() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc_table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = crc_table[0][i];
        for (int k = 1; k < 8; k++) {
            c = crc_table[0][c & 0xFF] ^ (c >> 8);
            crc_table[k][i] = c;
        }
    }
}

void crc32_update(const uint8_t* bytes, size_t count) {
    uint32_t c = crc_register;
    while (count >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, bytes, 4);
        std::memcpy(&hi, bytes + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        c = crc_table[7][lo & 0xFF] ^ crc_table[6][(lo >> 8) & 0xFF] ^
            crc_table[5][(lo >> 16) & 0xFF] ^ crc_table[4][lo >> 24] ^
            crc_table[3][hi & 0xFF] ^ crc_table[2][(hi >> 8) & 0xFF] ^
            crc_table[1][(hi >> 16) & 0xFF] ^ crc_table[0][hi >> 24];
        bytes += 8;
        count -= 8;
    }
    while (count--) c = crc_table[0][(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    crc_register = c;
}
