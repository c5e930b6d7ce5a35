#include "libvaveza/crc32.h"

#include <array>
#include <cstring>

#include "libvaveza/cpu_features.h"
#include "vaveza/vaveza.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CRC32_HAVE_FOLDING 1
#endif

namespace vaveza {
namespace detail {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Eight tables for slicing-by-8: table[0] is the classic byte table, table[k]
// advances a byte that sits k positions further back. The output path runs a
// full window through here per block, so the wide loop pays off there. Made
// on first use (thread-safe), which keeps 8 KiB out of the module's file.
Tables make_tables() {
    Tables t;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = t[0][i];
        for (int k = 1; k < 8; k++) {
            c = t[0][c & 0xFF] ^ (c >> 8);
            t[k][i] = c;
        }
    }
    return t;
}
const Tables& tables() {
    static const Tables t = make_tables();
    return t;
}

uint32_t slice8(uint32_t c, const uint8_t* bytes, size_t count) {
    const Tables& crc_table = tables();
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
    return c;
}

#ifdef CRC32_HAVE_FOLDING

// Carries a lane forward by the distance k stands for and adds the data there.
[[gnu::target("pclmul,sse2")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Carry-less multiply folding: four 16-byte lanes are carried 64 bytes
// forward at a time, then folded into one. The lane left over has the same
// remainder as everything before it, so running its 16 bytes through the
// table from a zero register gives the register for the whole run; no
// separate final reduction is needed. Takes a multiple of 16 bytes, at least 64.
[[gnu::target("pclmul,sse2")]] uint32_t fold_run(uint32_t reg, const uint8_t* bytes, size_t count) {
    // x^(512+32) and x^(512-32), then x^(128+32) and x^(128-32), modulo the
    // polynomial, bit-reflected and shifted for the 64-bit halves.
    const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i x0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(int(reg)));
    __m128i x1 = load(bytes + 16);
    __m128i x2 = load(bytes + 32);
    __m128i x3 = load(bytes + 48);
    bytes += 64;
    count -= 64;
    while (count >= 64) {
        x0 = fold(x0, by512, load(bytes));
        x1 = fold(x1, by512, load(bytes + 16));
        x2 = fold(x2, by512, load(bytes + 32));
        x3 = fold(x3, by512, load(bytes + 48));
        bytes += 64;
        count -= 64;
    }
    x0 = fold(x0, by128, x1);
    x0 = fold(x0, by128, x2);
    x0 = fold(x0, by128, x3);
    while (count >= 16) {
        x0 = fold(x0, by128, load(bytes));
        bytes += 16;
        count -= 16;
    }
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x0);
    return slice8(0, rest, 16);
}

const bool folding_available = cpu_has_pclmul();
#else
const bool folding_available = false;
#endif

}  // namespace

uint32_t crc32_tables(uint32_t reg, const uint8_t* bytes, size_t count) { return slice8(reg, bytes, count); }

bool crc32_can_fold() { return folding_available; }

uint32_t crc32_run(uint32_t reg, const uint8_t* bytes, size_t count, bool fold) {
#ifdef CRC32_HAVE_FOLDING
    if (fold && folding_available && count >= 64) {
        size_t wide = count & ~size_t(15);
        reg = fold_run(reg, bytes, wide);
        bytes += wide;
        count -= wide;
    }
#else
    (void)fold;
#endif
    return slice8(reg, bytes, count);
}

}  // namespace detail

uint32_t crc32_register(uint32_t reg, const void* data, size_t size) {
    return detail::crc32_run(reg, static_cast<const uint8_t*>(data), size, true);
}

uint32_t crc32(uint32_t crc, const void* data, size_t size) { return ~crc32_register(~crc, data, size); }

}  // namespace vaveza

