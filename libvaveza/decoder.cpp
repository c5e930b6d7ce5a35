#include "libvaveza/decoder.h"

#include <bit>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#endif

#include "libvaveza/cpu_features.h"
#include "vaveza/vaveza.h"

namespace vaveza::detail {

namespace {

constexpr int LITERAL_TABLE_BITS = 12;
constexpr int SMALL_TABLE_BITS = 8;
// Literal table entries below this are literals.
constexpr unsigned LITERAL_ENTRIES = 256u << 6;

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Puts the next eight buffered bytes under the bits that stand, and counts
// the whole bytes among them as taken: afterwards 56 to 63 bits stand,
// enough for a symbol, a position code and its extra bits (16 + 16 + 15).
// Needs 8 bytes at `next`. The part of a byte below the count is loaded
// again by the next refill, at the same place, so it may stand there.
inline void refill_word(uint64_t& word, int& count, const uint8_t*& next) {
    word |= load_be64(next) >> count;
    next += (63 - count) >> 3;
    count |= 56;
}

// refill_word for a count of which only the low 6 bits are kept; `andn`
// says the processor has the instruction that clears by a complement.
template <bool andn = false>
inline void refill_bits(uint64_t& word, uint32_t& bits, const uint8_t*& next, [[maybe_unused]] uint32_t six_bits = 63) {
#ifdef __x86_64__
    if constexpr (andn) {
        // shrx takes the count's low 6 bits itself; the compiler sometimes
        // masks them first all the same.
        uint64_t more;
        asm("shrx %q2, %1, %0" : "=r"(more) : "r"(load_be64(next)), "r"(bits));
        word |= more;
        uint32_t low;
        // Kept as one instruction: the compiler would split it again.
        asm("andn %1, %2, %0" : "=r"(low) : "r"(six_bits), "r"(bits) : "cc");
        next += low >> 3;
    } else
#endif
    {
        word |= load_be64(next) >> (bits & 63);
        next += (~bits & 63) >> 3;
    }
    bits |= 56;
}

// Moves the bytes not yet taken to the front of the buffer and reads the
// next part of the entry's data behind them; after the entry's data the
// stream goes on with zero bytes.
[[gnu::noinline]] void reload_input(DecoderState& d, BitInput& in) {
    uint8_t* const buffer = d.input_buffer;
    size_t keep = size_t(in.end - in.next);
    in.base += uint64_t(in.next - buffer);
    std::memmove(buffer, in.next, keep);
    uint8_t* fill = buffer + keep;
    uint32_t chunk = d.input_chunk;
    if (chunk == 0 || chunk > INPUT_CHUNK) chunk = INPUT_CHUNK;
    // Small chunks (only tests set them) are read until a few steps' worth stands.
    while (in.left > 0) {
        uint32_t n = in.left < chunk ? in.left : chunk;
        size_t got = in.source ? (*in.source)(fill, n) : 0;
        if (got < n) {
            if (!in.source) std::memset(fill, 0xFF, n);  // an ended file reads as 0xFF
            in.short_input = true;
        }
        in.left -= n;
        fill += n;
        if (fill - buffer >= INPUT_KEEP) break;
    }
    if (in.left == 0) {
        std::memset(fill, 0, INPUT_PAD);
        fill += INPUT_PAD;
    }
    in.next = buffer;
    in.end = fill;
}

inline void refill(DecoderState& d, BitInput& in) {
    if (in.end - in.next < 8) reload_input(d, in);
    refill_word(in.word, in.count, in.next);
}

// refill for a reader that keeps the word, its count and the next byte in
// locals of its own, which the input record does not alias.
inline void refill_locals(DecoderState& d, BitInput& in, uint64_t& word, int& count, const uint8_t*& next) {
    if (in.end - next < 8) {
        in.next = next;
        reload_input(d, in);
        next = in.next;
    }
    refill_word(word, count, next);
}

inline void consume(BitInput& in, int n) {
    in.word <<= n;
    in.count -= n;
}

// Bytes the byte-wise input would have taken by now: the two look-ahead
// bytes and every byte whose bits were used.
uint32_t taken_of(const DecoderState& d, const BitInput& in) {
    uint64_t moved = in.base + uint64_t(in.next - d.input_buffer);
    uint64_t used_bits = moved * 8 - uint64_t(in.count);
    uint64_t taken = 2 + (used_bits + 7) / 8;
    return taken < in.start_size ? uint32_t(taken) : in.start_size;
}

inline void sync_bit_buffer(DecoderState& d) { d.bit_buffer = uint16_t(d.input.word >> 48); }

// Marks the stream as refused. The callers then stop at the next check;
// until then every access stays inside its array.
[[gnu::noinline]] void refuse(DecoderState& d) { d.failed = true; }

// Tree walks below a direct table of `table_bits` bits: one bit per step,
// from the bit just under the table's bits, until a node below
// `symbol_count` is reached; a walk that runs off the 16-bit code is
// refused. A refused walk gives symbol 0.
template <int table_bits>
inline unsigned walk_tree(DecoderState& d, uint64_t word, unsigned node, unsigned symbol_count) {
    uint64_t mask = uint64_t(1) << (63 - table_bits);
    do {
        if (mask < (uint64_t(1) << 48)) {
            refuse(d);
            return 0;
        }
        node = (word & mask) ? d.one_branch[node] : d.zero_branch[node];
        mask >>= 1;
    } while (node >= symbol_count);
    return node;
}

[[gnu::noinline]] unsigned walk_literal(DecoderState& d, uint64_t word, unsigned s) {
    return walk_tree<LITERAL_TABLE_BITS>(d, word, s, unsigned(LITERAL_SYMBOLS));
}

inline unsigned walk_small(DecoderState& d, uint64_t word, unsigned c, unsigned symbol_count) {
    return walk_tree<SMALL_TABLE_BITS>(d, word, c, symbol_count);
}

// A position table entry for class j, whose code has the given length,
// under the 8-bit index k: the bits of the code and of the extra bits
// together, and what turns them into the match's distance (position + 1),
// modulo 2^32. The count is all the low bits hold, so that the word is
// shifted on by the entry itself, one step less after the entry's load; the
// bits are taken out by a shift of 64 minus it. A class that takes no bits
// at all (a one-symbol set) goes the slow way, so that the shift is never
// 64; its distance stands in bits 16-31.
// An entry that goes the slow way, with a node or a distance in bits
// 16-31. Read as a direct entry, it gives a distance beyond any window
// whatever the bits: the loop's test for such a distance is then the only
// one a match makes for the slow way too.
inline uint64_t slow_position_entry(uint32_t value) {
    return uint64_t(1) << 62 | uint64_t(value) << 16 | POSITION_NODE | 1;  // taken out by a shift of 63
}

// Each class's first distance and its extra bits, looked up once per code
// of a set in place of being worked out from the class.
struct PositionClass {
    uint32_t first_distance;
    uint32_t extra;
};
constexpr auto position_classes = [] {
    struct {
        PositionClass c[POSITION_SYMBOLS];
    } t{};
    for (unsigned j = 0; j < unsigned(POSITION_SYMBOLS); j++)
        t.c[j] = {(j == 0 ? 0 : 1u << (j - 1)) + 1, j > 1 ? j - 1 : 0};
    return t;
}();

inline uint64_t position_entry(unsigned k, unsigned j, unsigned length) {
    const PositionClass& pc = position_classes.c[j];
    uint32_t extra = pc.extra;
    uint32_t code = length == 0 ? 0 : k >> (SMALL_TABLE_BITS - length);
    // Signed, so that the sum is the distance itself in 64 bits.
    int64_t adjust = int64_t(pc.first_distance) - int64_t(code << extra);
    uint32_t total = length + extra;
    if (total == 0) return slow_position_entry(uint32_t(adjust)) | POSITION_BITLESS;
    return uint64_t(adjust) << 32 | total;
}

// The symbol or node a small table entry stands for.
inline unsigned small_value(unsigned f) { return (f & FAST_NODE) ? f & ~unsigned(FAST_NODE) : f >> 6; }

void fill_position_table(DecoderState& d) {
    // A code of length L fills 2^(8 - L) entries alike, so one entry is
    // worked out per code.
    for (unsigned k = 0; k < 256;) {
        unsigned f = d.small_table[k];
        unsigned v = small_value(f);
        if (v >= unsigned(POSITION_SYMBOLS)) {
            d.position_fast[k++] = slow_position_entry(v);
            continue;
        }
        unsigned length = f & 31;
        uint64_t e = position_entry(k, v, length);
        if (length == 0) {
            // Entries that take no bits do not depend on their index: a run
            // of equal ones (a one-class set fills all 256) is one entry.
            do d.position_fast[k++] = e;
            while (k < 256 && d.small_table[k] == f);
            continue;
        }
        unsigned run = 1u << (SMALL_TABLE_BITS - length);
        if (run >= 8) {
            // Kept in a register while the pieces are stored.
            typedef uint64_t Piece [[gnu::vector_size(16)]];
            const Piece p = {e, e};
            for (unsigned r = 0; r < run; r += 8) {
                uint64_t* const t = d.position_fast + k + r;
                std::memcpy(t, &p, 16);
                std::memcpy(t + 2, &p, 16);
                std::memcpy(t + 4, &p, 16);
                std::memcpy(t + 6, &p, 16);
            }
        } else if (run == 4) {
            uint64_t e4[4] = {e, e, e, e};
            std::memcpy(d.position_fast + k, e4, 32);
        } else {
            for (unsigned r = 0; r < run; r++) d.position_fast[k + r] = e;
        }
        k += run;
    }
}

// A code of n table entries (a power of two, aligned to itself) in one go.
// Short codes of a small alphabet fill most of the 4,096 entries, so the
// widest pieces go 64 bytes at a time.
inline void fill_entries(uint16_t* t, uint32_t n, uint16_t v) {
    // The longest codes, one or two entries each, are the most of a set:
    // they are tested first and stored without a further test.
    if (n <= 2) {
        t[0] = v;
        t[n - 1] = v;
        return;
    }
    // Kept in a register while the pieces are stored.
    typedef uint64_t Piece [[gnu::vector_size(16)]];
    uint64_t v4 = v * 0x0001000100010001ull;
    if (n == 4) {
        std::memcpy(t, &v4, 8);
    } else if (n < 32) {
        const Piece p = {v4, v4};
        for (uint32_t k = 0; k < n; k += 8) std::memcpy(t + k, &p, 16);
    } else {
        const Piece p = {v4, v4};
        for (uint32_t k = 0; k < n; k += 32) {
            std::memcpy(t + k, &p, 16);
            std::memcpy(t + k + 8, &p, 16);
            std::memcpy(t + k + 16, &p, 16);
            std::memcpy(t + k + 24, &p, 16);
        }
    }
}

// All lengths 0: the table stays as it was, but its codes now take no bits.
inline void drop_code_bits(uint16_t* table, int size) {
    for (int k = 0; k < size; k++)
        if (!(table[k] & FAST_NODE)) table[k] &= uint16_t(~31u);
}

void read_block_header(DecoderState& d) {
    d.block_left = read_bits(d, 16);
    read_small_lengths(d, LENGTH_CODE_SYMBOLS, 5, 3);
    if (!d.failed) read_literal_lengths(d);
    if (!d.failed) read_small_lengths(d, POSITION_SYMBOLS, 5, -1);
    if (!d.failed) fill_position_table(d);
}

struct DistanceStep {
    uint64_t distance;  // the match's position + 1
    int bits;           // taken by the code and its extra bits
};

// A position code longer than the direct table, or one that takes no bits.
// A refused walk gives a distance no window holds.
[[gnu::noinline]] DistanceStep walked_distance(DecoderState& d, uint64_t word, uint64_t e) {
    if (e & POSITION_BITLESS) return {(e >> 16) & 0xFFFF, 0};
    unsigned j = walk_small(d, word, unsigned(e >> 16) & 0xFFFF, POSITION_SYMBOLS);
    if (d.failed) return {uint32_t(WINDOW_SIZE) + 1, 0};
    int length = d.small_lengths[j];
    const PositionClass& pc = position_classes.c[j];
    int extra = int(pc.extra);
    uint32_t bits = uint32_t(((word << length) >> 1) >> (63 - extra));
    return {pc.first_distance + bits, length + extra};
}

inline DistanceStep next_distance(DecoderState& d, uint64_t word) {
    uint64_t e = d.position_fast[word >> (64 - SMALL_TABLE_BITS)];
    if (e & POSITION_NODE) [[unlikely]]
        return walked_distance(d, word, e);
    return {(word >> (-e & 63)) + uint64_t(int64_t(e) >> 32), int(e & 63)};
}

// A copy whose source lies 8 or more bytes behind its destination, in
// 8-byte pieces that never read a byte this copy has not yet written; the
// last piece ends exactly at the match's end, so nothing after it changes.
// Length >= 3.
inline void copy_apart(uint8_t* d, const uint8_t* from, size_t length) {
    if (length < 8) {
        if (length >= 4) {
            std::memcpy(d, from, 4);
            std::memcpy(d + length - 4, from + length - 4, 4);
        } else {
            d[0] = from[0];
            d[1] = from[1];
            d[2] = from[2];
        }
        return;
    }
    size_t i = 0;
    for (; i + 8 < length; i += 8) std::memcpy(d + i, from + i, 8);
    std::memcpy(d + length - 8, from + length - 8, 8);
}

// A copy in 8-byte pieces, the source 8 or more bytes behind, that writes
// at least 32 bytes and up to 15 past the match's end when it is longer,
// two pieces a turn: most matches are then copied without a test of their
// length, whose outcome would be hard to foretell.
inline void copy_pieces(uint8_t* d, const uint8_t* from, size_t length) {
    std::memcpy(d, from, 8);
    std::memcpy(d + 8, from + 8, 8);
    std::memcpy(d + 16, from + 16, 8);
    std::memcpy(d + 24, from + 24, 8);
    // Tested apart from the loop, whose count is then only set up for the
    // few longer matches.
    if (length <= 32) [[likely]]
        return;
    for (size_t k = 32; k < length; k += 16) {
        std::memcpy(d + k, from + k, 8);
        std::memcpy(d + k + 8, from + k + 8, 8);
#if defined(__GNUC__) && !defined(__clang__)
        // Not vectorized: the pieces of one copy overlap whenever the source
        // is fewer than 16 bytes behind, and the check for it costs more
        // than the loop saves on matches of at most 256 bytes.
        asm("");
#endif
    }
}

inline void store_be64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The n bytes that the next 8n stream bits spell, in a block whose every
// code is the byte itself: the seven whole bytes a refill puts in the word,
// then straight from the buffer, where the bits that stand in the word are
// the last ones before `next`. Needs n + 16 bytes at `next`; leaves 48
// bits or more standing.
[[gnu::noinline]] void copy_byte_codes(BitInput& in, uint8_t* out, uint32_t n) {
    refill_word(in.word, in.count, in.next);
    if (n < 8) {
        for (uint32_t i = 0; i < n; i++) {
            out[i] = uint8_t(in.word >> 56);
            in.word <<= 8;
        }
        in.count -= int(8 * n);
        // The table readers that may come next take 16 bits from the word.
        refill_word(in.word, in.count, in.next);
        return;
    }
    store_be64(out, in.word);  // its eighth byte is made again below
    // The c bits left in the word are the low ones of next[-1]; below them
    // the word holds zeros or the bits that follow, so or-ing those in is
    // right either way.
    const unsigned c = unsigned(in.count) & 7;
    const uint8_t* const p = in.next;
    uint8_t* const o = out + 7;
    const uint32_t m = n - 7;
    o[0] = uint8_t(in.word | p[0] >> c);
    uint32_t j = 1;
    for (; j + 8 <= m; j += 8) store_be64(o + j, load_be64(p + j - 1) << (8 - c) | p[j + 7] >> c);
    for (; j < m; j++) o[j] = uint8_t(p[j - 1] << (8 - c) | p[j] >> c);
    // On at bit 8 - c of p[m - 1].
    in.word = load_be64(p + m - 1) << (8 - c);
    in.count = int(48 + c);
    in.next = p + m + 6;
}

// A match whose source lies wholly inside the bytes before it. Close
// sources repeat what the copy has just written, as the byte-by-byte copy
// does.
inline void copy_match(uint8_t* d, const uint8_t* from, size_t length) {
    size_t distance = size_t(d - from);
    if (distance >= 8) {
        copy_apart(d, from, length);
    } else if (distance == 1) {
        std::memset(d, *from, length);
    } else {
        while (length--) *d++ = *from++;
    }
}

// A full window out to the sink; the window becomes the history of the
// next, and what ran past its end the next one's start. The next window is
// the one after it in the output, where that overrun already stands; at the
// output's end the full window and the overrun move to its front, so only
// one window in OUTPUT_WINDOWS is copied. Returns the new window, or null
// when the sink stopped the decoding.
[[gnu::noinline]] uint8_t* flush_window(DecoderState& d, const BitInput& in, int64_t left, uint8_t* out,
                                        const DecodeSink& sink) {
    d.input = in;
    d.original_left = int32_t(left);
    if (!sink(d.window, WINDOW_SIZE)) return nullptr;
    uint8_t* next = d.window + WINDOW_SIZE;
    if (next + WINDOW_SIZE + OUTPUT_SLACK > d.output + sizeof d.output) {
        std::memmove(d.output, d.window, size_t(out - d.window));
        next = d.output + WINDOW_SIZE;
    }
    d.window = next;
    return next;
}

}  // namespace

void start_input(DecoderState& d, uint32_t compressed_size, const DecodeSource* source) {
    BitInput& in = d.input;
    in.word = 0;
    in.count = 0;
    in.next = in.end = d.input_buffer;
    in.base = 0;
    in.left = compressed_size;
    in.start_size = compressed_size;
    in.source = source;
    in.short_input = false;
    d.failed = false;
    d.last_part = false;
    d.literal_bytes = false;
    refill(d, in);
    sync_bit_buffer(d);
}

uint32_t bytes_taken(const DecoderState& d) { return taken_of(d, d.input); }

void finish_input(DecoderState& d) {
    BitInput& in = d.input;
    uint32_t taken = taken_of(d, in);
    in.left = in.start_size - taken;
    in.word = 0;
    in.count = 0;
    in.next = in.end = d.input_buffer;
    in.base = 0;
    in.start_size = in.left;
}

void skip_bits(DecoderState& d, int n) {
    BitInput& in = d.input;
    while (n > 0) {
        refill(d, in);
        int step = n > 32 ? 32 : n;
        consume(in, step);
        n -= step;
    }
    refill(d, in);
    sync_bit_buffer(d);
}

uint16_t read_bits(DecoderState& d, int n) {
    uint16_t value = uint16_t(n == 0 ? 0 : d.bit_buffer >> (16 - n));
    // The bits stand in the word (it was refilled after the last step):
    // taken at once, the word ends as skip_bits leaves it.
    BitInput& in = d.input;
    if (n <= in.count) {
        consume(in, n);
        refill(d, in);
        sync_bit_buffer(d);
    } else {
        skip_bits(d, n);
    }
    return value;
}

namespace {

// The entries of a set with no code longer than the table. In order of
// length, and of symbol within a length, the codes take the table's
// entries one after another, so each length's symbols are stored in a run
// of equal-sized pieces.
void fill_in_order(uint16_t* t, int table_bits, const uint32_t* count, const uint16_t* by_length, int stride) {
    // An entry is spread over two or four by one multiplication each; left
    // to itself the compiler spells the constant's multiplication out in
    // shifts and additions, several instructions an entry.
    uint32_t spread2 = 0x10001u;
    uint64_t spread4 = 0x0001000100010001ull;
#if defined(__GNUC__)
    asm("" : "+r"(spread2), "+r"(spread4));
#endif
    for (int L = 1; L <= table_bits; L++) {
        const uint32_t c = count[L];
        if (c == 0) continue;
        const uint16_t* const symbols = by_length + (L - 1) * stride;
        const uint32_t w = 1u << (table_bits - L);
        if (w == 1) {
            for (uint32_t k = 0; k < c; k++) t[k] = uint16_t(symbols[k] << 6 | L);
        } else if (w == 2) {
            for (uint32_t k = 0; k < c; k++) {
                uint32_t v = uint32_t(symbols[k] << 6 | L) * spread2;
                std::memcpy(t + 2 * k, &v, 4);
            }
        } else if (w == 4) {
            for (uint32_t k = 0; k < c; k++) {
                uint64_t v = uint64_t(symbols[k] << 6 | L) * spread4;
                std::memcpy(t + 4 * k, &v, 8);
            }
        } else {
            // Eight entries a piece, the entry spread over it by the vector unit.
            typedef uint16_t Piece [[gnu::vector_size(16)]];
            uint16_t* p = t;
            for (uint32_t k = 0; k < c; k++, p += w) {
                const Piece v = Piece{} + uint16_t(symbols[k] << 6 | L);
                std::memcpy(p, &v, 16);
                if (w == 8) continue;
                std::memcpy(p + 8, &v, 16);
                for (uint32_t j = 16; j < w; j += 16) {
                    std::memcpy(p + j, &v, 16);
                    std::memcpy(p + j + 8, &v, 16);
                }
            }
        }
        t += c * w;
    }
}

// build_table on lengths already counted: count[L] symbols have length L,
// listed in increasing order in row L - 1 of `by_length`, `stride` entries
// a row.
bool fill_table(DecoderState& d, int symbol_count, const uint8_t* lengths, const uint32_t* count,
                const uint16_t* by_length, int stride, int table_bits, uint16_t* table) {
    // The lengths must fill the code space exactly; an empty set (all
    // lengths 0) leaves the table as it was. Summed wide, so an
    // over-subscribed set cannot pass by wrapping to a multiple of 65,536.
    uint32_t start[18];
    start[1] = 0;
    for (int L = 1; L <= 16; L++) start[L + 1] = start[L] + (count[L] << (16 - L));
    if (start[17] == 0) return false;
    if (start[17] != 0x10000) return refuse(d), false;

    int shift = 16 - table_bits;
    uint32_t table_end = 1u << table_bits;
    uint32_t e = start[table_bits + 1] >> shift;
    if (e == table_end) {
        // No code is longer than the table: the exact code space puts every
        // code's entries inside it, so no tree and no bounds to watch.
        fill_in_order(table, table_bits, count, by_length, stride);
        return true;
    }
    // Longer codes go on into the tree, symbol by symbol in increasing
    // order (its nodes are numbered in that order).
    uint16_t used[LITERAL_SYMBOLS];
    int used_count = 0;
    for (int s = 0; s < symbol_count; s++)
        if (lengths[s] != 0) used[used_count++] = uint16_t(s);
    uint32_t weight[17];
    for (int L = 1; L <= table_bits; L++) {
        start[L] >>= shift;
        weight[L] = 1u << (table_bits - L);
    }
    for (int L = table_bits + 1; L <= 16; L++) weight[L] = 1u << (16 - L);

    if (e != 0)
        for (uint32_t k = e; k < table_end; k++) table[k] = 0;

    uint32_t next_node = uint32_t(symbol_count);
    uint32_t mask = 1u << (15 - table_bits);
    for (int u = 0; u < used_count; u++) {
        int s = used[u];
        int L = lengths[s];
        uint32_t code = start[L];
        uint32_t next = code + weight[L];
        if (L <= table_bits) {
            if (next > table_end) return refuse(d), false;
            fill_entries(table + code, weight[L], uint16_t(unsigned(s) << 6 | unsigned(L)));
        } else {
            // The direct table's slot holds the tree's root, marked as a node.
            uint16_t* root = &table[code >> shift];
            uint32_t node;
            if (*root == 0) {
                if (next_node >= uint32_t(TREE_NODES)) return refuse(d), false;
                d.zero_branch[next_node] = 0;
                d.one_branch[next_node] = 0;
                node = next_node++;
                *root = uint16_t(FAST_NODE | node);
            } else if (!(*root & FAST_NODE)) {
                return refuse(d), false;  // a code runs through a shorter one
            } else {
                node = *root & ~unsigned(FAST_NODE);
            }
            uint16_t* slot = (code & mask) ? &d.one_branch[node] : &d.zero_branch[node];
            code = (code << 1) & 0xFFFF;
            for (int step = L - table_bits - 1; step > 0; step--) {
                if (*slot == 0) {
                    if (next_node >= uint32_t(TREE_NODES)) return refuse(d), false;
                    d.zero_branch[next_node] = 0;
                    d.one_branch[next_node] = 0;
                    *slot = uint16_t(next_node++);
                } else if (*slot < symbol_count) {
                    return refuse(d), false;
                }
                slot = (code & mask) ? &d.one_branch[*slot] : &d.zero_branch[*slot];
                code = (code << 1) & 0xFFFF;
            }
            *slot = uint16_t(s);
        }
        start[L] = next;
    }
    return true;
}

}  // namespace

bool build_table(DecoderState& d, int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table) {
    uint32_t count[17] = {};
    uint16_t by_length[16][LITERAL_SYMBOLS];
    for (int s = 0; s < symbol_count; s++) {
        unsigned L = lengths[s];
        if (L > 16) return refuse(d), false;
        if (L != 0) by_length[L - 1][count[L]++] = uint16_t(s);
    }
    return fill_table(d, symbol_count, lengths, count, by_length[0], LITERAL_SYMBOLS, table_bits, table);
}

void read_small_lengths(DecoderState& d, int symbol_count, int count_bits, int zero_run_index) {
    int n = read_bits(d, count_bits);
    if (n == 0) {
        int v = read_bits(d, count_bits);
        if (v >= symbol_count) return refuse(d);
        std::memset(d.small_lengths, 0, size_t(symbol_count));
        fill_entries(d.small_table, 256, uint16_t(v << 6));
        return;
    }
    BitInput& in = d.input;
    int i = 0;
    // Counted as they come, for the table, as in read_literal_lengths: row
    // 0 takes the zero lengths and is never read, so a length is listed
    // without a test of its own.
    uint32_t count[17] = {};
    uint16_t by_length[17][LENGTH_CODE_SYMBOLS];
    // The input in locals, as in read_literal_lengths.
    uint64_t word = in.word;
    int bits = in.count;
    const uint8_t* next = in.next;
    while (i < n && i < LENGTH_CODE_SYMBOLS) {
        // A length and a zero run: at most 20 - 3 + 2 bits.
        if (bits < 32) refill_locals(d, in, word, bits, next);
        int L = int(word >> 61);
        if (L == 7) {
            // The ones below the three bits, down to the 16th bit of the input.
            for (uint64_t bit = uint64_t(1) << 60; bit >= uint64_t(1) << 48 && (word & bit); bit >>= 1) L++;
        }
        // Lengths beyond the alphabet are read and dropped; those in use
        // must fit a 16-bit code.
        if (L > 16 && i < symbol_count) {
            in.word = word;
            in.count = bits;
            in.next = next;
            return refuse(d);
        }
        int length_bits = L < 7 ? 3 : L - 3;
        word <<= length_bits;
        bits -= length_bits;
        if (i < symbol_count) by_length[L][count[L]++] = uint16_t(i);
        d.small_lengths[i++] = uint8_t(L);
        if (i == zero_run_index) {
            int z = int(word >> 62);
            word <<= 2;
            bits -= 2;
            while (z-- > 0 && i < LENGTH_CODE_SYMBOLS) d.small_lengths[i++] = 0;
        }
    }
    in.word = word;
    in.count = bits;
    in.next = next;
    refill(d, in);
    sync_bit_buffer(d);
    for (; i < symbol_count; i++) d.small_lengths[i] = 0;
    if (fill_table(d, symbol_count, d.small_lengths, count, by_length[1], LENGTH_CODE_SYMBOLS, SMALL_TABLE_BITS,
                   d.small_table) ||
        d.failed)
        return;
    drop_code_bits(d.small_table, 256);
}

namespace {
// The literal length each code-length symbol stands for: codes 0-2 (a zero
// and the two zero runs) are stored as a zero. A load in place of a
// comparison, a selection and a subtraction at every code.
constexpr uint8_t length_of_code[LENGTH_CODE_SYMBOLS] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
}  // namespace

void read_literal_lengths(DecoderState& d) {
    d.literal_bytes = false;
    int n = read_bits(d, 9);
    if (n == 0) {
        int v = read_bits(d, 9);
        if (v >= LITERAL_SYMBOLS) return refuse(d);
        std::memset(d.literal_lengths, 0, sizeof d.literal_lengths);
        // Every lookup gives v, without a bit.
        d.literal_bits = 1;
        fill_entries(d.literal_table, 2, uint16_t(v << 6));
        return;
    }
    if (n > LITERAL_SYMBOLS) return refuse(d);
    BitInput& in = d.input;
    uint8_t* const lengths = d.literal_lengths;
    // Listed by length as they come, for the table: each length's list
    // ends at tail[L]. Row 0 takes the zero lengths and is never read: a
    // length and a lone zero then go one way, without a branch between them.
    uint16_t by_length[17][LITERAL_SYMBOLS];
    uint16_t* tail[17];
    for (int L = 0; L <= 16; L++) tail[L] = by_length[L];
    // Zero first: a run of zero lengths then only moves on.
    std::memset(lengths, 0, LITERAL_SYMBOLS);
    ptrdiff_t i = 0;  // pointer-wide: it indexes the lengths at every code
    // The input in locals: the stores of the lengths could otherwise be
    // taken to change it, and it would go through memory at every code.
    uint64_t word = in.word;
    // Only the low 6 bits of `bits` count, as in the decoding loop: a
    // code's whole table entry is taken off it, its length being its low
    // bits, so the entry needs no taking apart for its length.
    uint32_t bits = uint32_t(in.count);
    const uint8_t* next = in.next;
    const auto put_back = [&] {
        in.word = word;
        in.count = int(bits & 63);
        in.next = next;
    };
    while (i < n) {
        // A length code and a run's count: at most 16 + 9 bits.
        if (!(bits & 32)) {
            int count = int(bits & 63);
            refill_locals(d, in, word, count, next);
            bits = uint32_t(count);
        }
        unsigned f = d.small_table[word >> (64 - SMALL_TABLE_BITS)];
        size_t c;  // pointer-wide, as it indexes
        if (f & FAST_NODE) [[unlikely]] {
            // Nodes of the position tree left in a table that was kept count
            // as symbols here when they are below 19.
            c = f & ~unsigned(FAST_NODE);
            if (c >= unsigned(LENGTH_CODE_SYMBOLS)) {
                c = walk_small(d, word, unsigned(c), LENGTH_CODE_SYMBOLS);
                if (d.failed) return put_back();
            }
            int code_bits = d.small_lengths[c];
            word <<= code_bits;
            bits -= uint32_t(code_bits);
        } else {
            c = f >> 6;
            word <<= f & 63;
            bits -= f;
        }
        // Stored for a run's code too, as a zero at its first symbol.
        const unsigned L = length_of_code[c];
        *tail[L]++ = uint16_t(i);  // i < n <= 510
        lengths[i] = uint8_t(L);
        if (c - 1 >= 2) [[likely]] {
            i++;
            continue;
        }
        int run_length;
        if (c == 1) {
            run_length = int(word >> 60) + 3;
            word <<= 4;
            bits -= 4;
        } else {
            run_length = int(word >> 55) + 20;
            word <<= 9;
            bits -= 9;
        }
        if (i + run_length > LITERAL_SYMBOLS) return put_back(), refuse(d);
        i += run_length;
    }
    put_back();
    refill(d, in);
    sync_bit_buffer(d);
    uint32_t count[17];
    count[0] = 0;
    for (int L = 1; L <= 16; L++) count[L] = uint32_t(tail[L] - by_length[L]);
    // The longest code in use sets the table's width: with a full set, the
    // narrower table gives every code the entries the wide one would, at a
    // fraction of the filling. An empty or refused set keeps the old table.
    int longest = 16;
    while (longest > 1 && count[longest] == 0) longest--;
    int table_bits = longest < LITERAL_TABLE_BITS ? longest : LITERAL_TABLE_BITS;
    if (fill_table(d, LITERAL_SYMBOLS, lengths, count, by_length[1], LITERAL_SYMBOLS, table_bits, d.literal_table)) {
        d.literal_bits = uint8_t(table_bits);
        // Such a set fills the code space, so it has no other code: no
        // match can come. The 256 symbols listed in order end with 255.
        d.literal_bytes = count[8] == 256 && by_length[8][255] == 255;
        return;
    }
    if (d.failed) return;
    drop_code_bits(d.literal_table, 1 << d.literal_bits);
}

// Single steps for callers outside the decoding loop; the loop itself keeps
// the input in registers.
// A refused stream gives symbol 0 (and d.failed).
uint16_t decode_symbol(DecoderState& d) {
    if (d.block_left == 0) {
        read_block_header(d);
        if (d.failed) return 0;
    }
    d.block_left--;
    BitInput& in = d.input;
    refill(d, in);
    unsigned f = d.literal_table[in.word >> (64 - d.literal_bits)];
    unsigned s;
    if (f & FAST_NODE) {
        s = walk_literal(d, in.word, f & ~unsigned(FAST_NODE));
        if (d.failed) return 0;
        consume(in, d.literal_lengths[s]);
    } else {
        s = f >> 6;
        consume(in, int(f & 31));
    }
    refill(d, in);
    sync_bit_buffer(d);
    return uint16_t(s);
}

uint16_t decode_position(DecoderState& d) {
    BitInput& in = d.input;
    refill(d, in);
    DistanceStep step = next_distance(d, in.word);
    if (d.failed) return 0;
    consume(in, step.bits);
    refill(d, in);
    sync_bit_buffer(d);
    return uint16_t(step.distance - 1);
}

namespace {

// The decoding loop, built twice below: once for any x86-64 (or other)
// processor and once with the variable shifts that need no count register.
template <bool andn>
[[gnu::always_inline]] inline DecodeStatus decode_loop(DecoderState& d, uint32_t original_size, const DecodeSink& sink) {
    d.block_left = 0;
    d.original_left = int32_t(original_size);
    d.current = 0;
    DecodeStatus status = DecodeStatus::ok;

    // The loop works on local copies; the record is brought up to date
    // before anything outside the loop can look at it.
    BitInput in = d.input;
    // The window kept between entries stands right before the entry's first
    // window, so a match that reaches back before the entry's first byte
    // reads what a window kept in place would still hold there, without a
    // wrap: the history is one run of bytes before every window.
    uint8_t* window = d.window + WINDOW_SIZE;
    uint8_t* window_end = window + WINDOW_SIZE;
    uint8_t* out = window;
    d.window = window;
    int64_t left = d.original_left;
    uint32_t symbols = 0;  // left in the block

    while (left > 0) {
        if (symbols == 0) {
            d.input = in;
            sync_bit_buffer(d);
            read_block_header(d);
            if (d.failed) {
                status = DecodeStatus::bad_data;
                break;
            }
            in = d.input;
            symbols = d.block_left == 0 ? 65536u : d.block_left;
        }
        if (in.end - in.next < 16) reload_input(d, in);
        // One refill before the steps, one in each and one after them. The
        // first moves at most one byte on (48 bits or more stand between
        // runs), one in a step at most 6 (9 or more stand before it): this
        // many steps, as refills of 7 bytes each would allow, stay inside the
        // buffer. The output stops at the window's end or at the entry's.
        uint32_t steps = uint32_t((in.end - in.next - 8) / 7);
        if (steps > symbols) steps = symbols;
        uint8_t* const stop = left < window_end - out ? out + left : window_end;
        uint8_t* const start = out;
        if (d.literal_bytes) {
            // Every symbol is the next 8 bits, as they stand.
            uint32_t n = uint32_t(stop - out) < steps ? uint32_t(stop - out) : steps;
            copy_byte_codes(in, out, n);
            out += n;
            symbols -= n;
            left -= n;
        } else {
            // The table is reached through d, whose register the position
            // table shares: one register less to keep in the loop.
            uint16_t (&literal_table)[4096] = d.literal_table;
            // With BMI2 the shift by a register is one instruction without a copy.
            uint32_t literal_shift = 64 - d.literal_bits, six_bits = 63;
#ifdef __x86_64__
            if constexpr (andn) asm("" : "+r"(literal_shift), "+r"(six_bits));
#endif
            uint64_t word = in.word;
            // Only the low 6 bits of `bits` count: whole entries are taken off
            // it, their lengths being their low bits.
            uint32_t bits = uint32_t(in.count);
            const uint8_t* next = in.next;
            // Every step makes at least one byte, so the steps are also kept
            // within the room before stop: a literal then needs no test of the
            // output of its own. After a match the steps left are cut to the
            // room again; `cut` counts the steps so taken away.
            // (Pointer-wide, as the room it is compared with.)
            ptrdiff_t n = steps;
            ptrdiff_t cut = 0;
            if (stop - out < n) {
                cut = n - (stop - out);
                n = stop - out;
            }
            // One more than the room, as the steps are counted.
            uint8_t* const past_stop = stop + 1;
            refill_bits<andn>(word, bits, next, six_bits);
            unsigned f = literal_table[word >> literal_shift];
            // The step is counted at the loop's end, where the count's test is
            // the decrement's own; a step that stops the loop counts itself.
            // A match refills before its position is taken, so a step starts
            // with 25 bits or more standing (56 less a walked position code
            // and its extra bits): a code of up to 16 bits, or one of the
            // table's and the next lookup.
            do {
                // The next lookup is made from the bits that stand after a
                // literal, before the refill, so the two overlap.
                if (f < LITERAL_ENTRIES) [[likely]] {
                    word <<= f & 63;
                    bits -= f;
                    *out++ = uint8_t(f >> 6);
                    f = literal_table[word >> literal_shift];
                    refill_bits<andn>(word, bits, next, six_bits);
                    continue;
                }
                size_t length;
                if (f & FAST_NODE) [[unlikely]] {
                    unsigned s = walk_literal(d, word, f & ~unsigned(FAST_NODE));
                    if (d.failed) {
                        n--;
                        break;
                    }
                    int length_bits = d.literal_lengths[s];
                    word <<= length_bits;
                    bits -= uint32_t(length_bits);
                    if (s < 256) {
                        *out++ = uint8_t(s);
                        refill_bits<andn>(word, bits, next, six_bits);
                        f = literal_table[word >> literal_shift];
                        continue;
                    }
                    length = s - match_symbol_base;
                } else {
                    length = (f >> 6) - match_symbol_base;
                    word <<= f & 63;
                    bits -= f;
                }
                const uint64_t e = d.position_fast[word >> (64 - SMALL_TABLE_BITS)];
                // While the entry loads: 9 bits or more stand, and the refill
                // leaves the top ones as they are. The position, its extra
                // bits and the next lookup are then taken from what it brings.
                refill_bits<andn>(word, bits, next, six_bits);
                uint64_t distance = (word >> (-e & 63)) + uint64_t(int64_t(e) >> 32);
                // Only the low 6 bits count, as in `bits`.
                uint64_t step_bits = e;
                // After the position: the next lookup goes ahead of the copy,
                // which does not need it.
                const auto take_position = [&] {
                    word <<= step_bits & 63;
                    bits -= uint32_t(step_bits);
                    f = literal_table[word >> literal_shift];
                };
                // n - 1 steps are left after this one.
                const auto cut_to_room = [&] {
                    ptrdiff_t room = past_stop - out;
                    if (room < n) {
                        ptrdiff_t r = room > 1 ? room : 1;
                        cut += n - r;
                        n = r;
                    }
                };
                // One test for the few that go another way: a source fewer
                // than 8 bytes behind, a position beyond the window (which
                // would copy from outside it), and an entry that goes the
                // slow way, which reads as one.
                if (distance - 8 > uint64_t(WINDOW_SIZE - 8)) [[unlikely]] {
                    if (distance > uint64_t(WINDOW_SIZE)) {
                        if (e & POSITION_NODE) {
                            DistanceStep step = walked_distance(d, word, e);
                            distance = step.distance;
                            step_bits = uint64_t(step.bits);
                        }
                        if (distance > uint64_t(WINDOW_SIZE)) {
                            word <<= step_bits & 63;
                            bits -= uint32_t(step_bits);
                            refuse(d);
                            n--;
                            break;
                        }
                    }
                    take_position();
                    copy_match(out, out - distance, length);
                    out += length;
                    cut_to_room();
                    continue;
                }
                take_position();
                // 8-byte pieces that may write up to 29 bytes past the
                // match's end: nothing reads there before the entry writes
                // it again, the kept window being before it.
                copy_pieces(out, out - distance, length);
                out += length;
                cut_to_room();
            } while (--n != 0);
            // As a refill at the end of every step would leave the input, so
            // that the runs, and the buffer's reloads, fall where they would.
            refill_bits<andn>(word, bits, next, six_bits);
            in.word = word;
            in.count = int(bits & 63);
            in.next = next;
            if (d.failed) {
                status = DecodeStatus::bad_data;
                break;
            }
            symbols -= uint32_t(ptrdiff_t(steps) - cut - n);
            left -= out - start;
        }
        if (out >= window_end) {
            uint8_t* next_window = flush_window(d, in, left, out, sink);
            if (!next_window) {
                status = DecodeStatus::cancelled;
                break;
            }
            out = next_window + (out - window_end);
            window = next_window;
            window_end = window + WINDOW_SIZE;
        }
    }
    // The window kept for the next entry is the one before this window with
    // this window's bytes put over its start, as a window kept in place
    // would be: those bytes are copied back there.
    uint8_t* const kept = window - WINDOW_SIZE;
    std::memcpy(kept, window, size_t((out < window_end ? out : window_end) - window));
    d.input = in;
    d.block_left = uint16_t(symbols);
    d.original_left = int32_t(left);
    sync_bit_buffer(d);
    if (status == DecodeStatus::ok) {
        d.current = uint16_t(out - window);
        if (out > window) {
            d.last_part = true;
            if (!sink(window, size_t(out - window))) status = DecodeStatus::cancelled;
            d.last_part = false;
        }
    }
    d.window = kept;
    return status;
}

// Aligned so that the decoding loop's place, and with it its speed, does not
// move with changes elsewhere in the program.
[[gnu::aligned(64)]] DecodeStatus decode_plain(DecoderState& d, uint32_t original_size, const DecodeSink& sink) {
    return decode_loop<false>(d, original_size, sink);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define DECODER_HAVE_BMI2 1
[[gnu::target("bmi,bmi2,movbe"), gnu::aligned(64)]] DecodeStatus decode_bmi2(DecoderState& d, uint32_t original_size,
                                                                             const DecodeSink& sink) {
    return decode_loop<true>(d, original_size, sink);
}

const bool bmi2_available = cpu_has_bmi_movbe();
#endif

}  // namespace

DecodeStatus decode(DecoderState& d, uint32_t original_size, const DecodeSink& sink) {
#ifdef DECODER_HAVE_BMI2
    if (bmi2_available) return decode_bmi2(d, original_size, sink);
#endif
    return decode_plain(d, original_size, sink);
}

}  // namespace vaveza::detail
