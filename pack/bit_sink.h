// The bit writer of the compressed stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaveza::pack {

// Bits go out most significant first, as the decoder's 16-bit buffer takes
// them; whole bytes leave the accumulator four at a time, into a buffer
// grown ahead so that a put never reallocates byte by byte.
struct BitSink {
    std::vector<uint8_t> out;
    size_t used = 0;    // bytes of out written
    uint64_t acc = 0;
    int count = 0;      // bits in acc not yet in out, below 32 between calls
};

inline void put_bits(BitSink& s, uint32_t value, int n) {
    s.acc = (s.acc << n) | value;
    s.count += n;
    if (s.count >= 32) {
        s.count -= 32;
        if (s.used + 4 > s.out.size()) s.out.resize(std::max<size_t>(s.out.size() * 2, 4096));
        const uint32_t w = uint32_t(s.acc >> s.count);
        uint8_t* o = s.out.data() + s.used;
        o[0] = uint8_t(w >> 24);
        o[1] = uint8_t(w >> 16);
        o[2] = uint8_t(w >> 8);
        o[3] = uint8_t(w);
        s.used += 4;
    }
}

// Bits written so far, then the last byte padded with zeros.
inline uint64_t finish_bits(BitSink& s) {
    const uint64_t bits = uint64_t(s.used) * 8 + uint64_t(s.count);
    if (s.used + 8 > s.out.size()) s.out.resize(s.used + 8);
    while (s.count >= 8) {
        s.count -= 8;
        s.out[s.used++] = uint8_t(s.acc >> s.count);
    }
    if (s.count > 0) s.out[s.used++] = uint8_t(s.acc << (8 - s.count));
    s.acc = 0;
    s.count = 0;
    return bits;
}

}  // namespace vaveza::pack
