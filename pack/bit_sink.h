// The bit writer of the compressed stream.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vaveza::pack {

// Bits go out most significant first, as the decoder's 16-bit buffer takes
// them; whole bytes leave the accumulator eight at a time, into a buffer
// grown ahead so that a put never reallocates byte by byte.
struct BitSink {
    std::vector<uint8_t> out;
    size_t used = 0;    // bytes of out written
    uint64_t acc = 0;
    int count = 0;      // bits in acc not yet in out, below 8 between calls
};

// The sink's state held in locals for a loop of puts, so that the byte
// stores, which may alias anything, do not force it back to memory after
// each one. open_bits makes room for `max_bytes` more bytes first; nothing
// else may touch the sink until close_bits.
struct BitCursor {
    uint64_t acc;
    int count;
    uint8_t* o;
};

inline BitCursor open_bits(BitSink& s, size_t max_bytes) {
    // A flush stores eight bytes, whatever it keeps of them.
    const size_t need = s.used + max_bytes + 8;
    if (need > s.out.size()) s.out.resize(std::max(s.out.size() * 2, need + 4096));
    return {s.acc, s.count, s.out.data() + s.used};
}

inline void close_bits(BitSink& s, const BitCursor& c) {
    s.acc = c.acc;
    s.count = c.count;
    s.used = size_t(c.o - s.out.data());
}

// Adds up to 32 bits (no bits of `value` above them); at most 56 may wait
// for a flush.
inline void add_bits(BitCursor& c, uint64_t value, int n) {
    c.acc = (c.acc << n) | value;
    c.count += n;
}

// Moves the whole bytes waiting into the buffer: eight bytes stored, as many
// kept as are whole.
inline void flush_bits(BitCursor& c) {
    uint64_t w = c.acc << 1 << (63 - c.count);   // the waiting bits at the top
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    memcpy(c.o, &w, 8);
    c.o += unsigned(c.count) >> 3;   // unsigned: no sign extension for the add
    c.count &= 7;
}

inline void put_bits(BitCursor& c, uint32_t value, int n) {
    add_bits(c, value, n);
    flush_bits(c);
}

inline void put_bits(BitSink& s, uint32_t value, int n) {
    BitCursor c = open_bits(s, 4);
    put_bits(c, value, n);
    close_bits(s, c);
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
