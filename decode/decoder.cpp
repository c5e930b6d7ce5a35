#include "decode/decoder.h"

#include <cstring>

#include "archive/headers.h"
#include "common/console.h"
#include "common/run_state.h"
#include "decode/entry_data.h"
#include "decode/progress.h"
#include "platform/platform.h"

DecoderState decoder;

namespace {

constexpr int LITERAL_TABLE_BITS = 12;
constexpr int SMALL_TABLE_BITS = 8;
// A match of at most 256 bytes starting below this index neither wraps nor
// fills the window.
constexpr uint32_t FAST_COPY_LIMIT = WINDOW_SIZE - 256 - 1;

// Bytes come in whole until more than 56 bits stand in the word: enough for
// one symbol, one position code and its extra bits (16 + 16 + 15).
constexpr int REFILL_LEVEL = 56;
// The most one step of the decoding loop can take: a symbol, a position code
// and its extra bits. The loop refills only below this, so a refill brings in
// several bytes at once instead of one per symbol.
constexpr int STEP_BITS = 16 + 16 + 15;

// Near the end of the entry's data, where zero bits follow it. Takes and returns the input by value, so
// the decoding loop can keep it in registers.
[[gnu::noinline]] BitInput refill_slow(BitInput in) {
    uint8_t bytes[8];
    int wanted = (REFILL_LEVEL - in.count) / 8 + 1;
    int real = in.left < uint32_t(wanted) ? int(in.left) : wanted;
    for (int i = 0; i < real; i++) bytes[i] = uint8_t(dos_getc(in.stream));  // end of file reads 0xFF
    in.left -= uint32_t(real);
    if (in.garbled && real > 0) decrypt_bytes(bytes, size_t(real));
    // Past the entry's data the stream goes on with zero bits.
    for (int i = real; i < wanted; i++) bytes[i] = 0;
    for (int i = 0; i < wanted; i++) {
        in.word |= uint64_t(bytes[i]) << (REFILL_LEVEL - in.count);
        in.count += 8;
    }
    in.bytes_in += uint64_t(wanted);
    return in;
}

inline void refill(BitInput& in) {
    if (in.count > REFILL_LEVEL) return;
    if (in.left < 8) {
        in = refill_slow(in);
        return;
    }
    int wanted = (REFILL_LEVEL - in.count) / 8 + 1;
    FILE* f = in.stream;
    uint64_t word = in.word;
    int count = in.count;
    if (!in.garbled) {
        for (int i = 0; i < wanted; i++) {
            word |= uint64_t(uint8_t(dos_getc(f))) << (REFILL_LEVEL - count);
            count += 8;
        }
    } else {
        uint8_t bytes[8];
        for (int i = 0; i < wanted; i++) bytes[i] = uint8_t(dos_getc(f));
        decrypt_bytes(bytes, size_t(wanted));
        for (int i = 0; i < wanted; i++) {
            word |= uint64_t(bytes[i]) << (REFILL_LEVEL - count);
            count += 8;
        }
    }
    in.word = word;
    in.count = count;
    in.left -= uint32_t(wanted);
    in.bytes_in += uint64_t(wanted);
}

inline void consume(BitInput& in, int n) {
    in.word <<= n;
    in.count -= n;
}

// Bytes the byte-wise input would have taken by now.
uint32_t bytes_taken(const BitInput& in) {
    uint64_t used_bits = in.bytes_in * 8 - uint64_t(in.count);
    uint64_t taken = 2 + (used_bits + 7) / 8;
    return taken < in.start_size ? uint32_t(taken) : in.start_size;
}

// What a reader of compressed_size sees while the data is taken.
inline void show_bytes_left(const BitInput& in) { entry.compressed_size = in.start_size - bytes_taken(in); }

inline void sync_bit_buffer() { decoder.bit_buffer = uint16_t(decoder.input.word >> 48); }

// Tree walks below the direct table: one bit per step, from the bit just
// under the table's bits; a walk that runs off the 16-bit code is refused.
inline unsigned walk_literal(const BitInput& in, unsigned s) {
    uint64_t mask = uint64_t(1) << (63 - LITERAL_TABLE_BITS);
    do {
        if (mask < (uint64_t(1) << 48)) table_error();
        s = (in.word & mask) ? decoder.one_branch[s] : decoder.zero_branch[s];
        mask >>= 1;
    } while (s >= unsigned(LITERAL_SYMBOLS));
    return s;
}

inline unsigned walk_small(const BitInput& in, unsigned c, unsigned symbol_count) {
    uint64_t mask = uint64_t(1) << (63 - SMALL_TABLE_BITS);
    do {
        if (mask < (uint64_t(1) << 48)) table_error();
        c = (in.word & mask) ? decoder.one_branch[c] : decoder.zero_branch[c];
        mask >>= 1;
    } while (c >= symbol_count);
    return c;
}

void fill_fast_table(uint16_t* fast, const uint16_t* table, int entries, const uint8_t* lengths, unsigned symbols) {
    for (int k = 0; k < entries; k++) {
        unsigned t = table[k];
        fast[k] = t >= symbols ? uint16_t(FAST_NODE | t) : uint16_t(t | unsigned(lengths[t]) << 9);
    }
}

void read_block_header() {
    decoder.block_left = read_bits(16);
    read_small_lengths(LENGTH_CODE_SYMBOLS, 5, 3);
    read_literal_lengths();
    read_small_lengths(POSITION_SYMBOLS, 5, -1);
    fill_fast_table(decoder.literal_fast, decoder.literal_table, 4096, decoder.literal_lengths, LITERAL_SYMBOLS);
    fill_fast_table(decoder.position_fast, decoder.small_table, 256, decoder.small_lengths, POSITION_SYMBOLS);
}

inline unsigned next_position(BitInput& in) {
    unsigned f = decoder.position_fast[in.word >> (64 - SMALL_TABLE_BITS)];
    unsigned j;
    if (f & FAST_NODE) {
        j = walk_small(in, f & ~unsigned(FAST_NODE), POSITION_SYMBOLS);
        consume(in, decoder.small_lengths[j]);
    } else {
        j = f & 0x1FF;
        consume(in, int(f >> 9));
    }
    if (j <= 1) return j;
    unsigned extra = uint32_t(in.word >> (65 - j));
    consume(in, int(j) - 1);
    return (1u << (j - 1)) + extra;
}

inline unsigned next_symbol(BitInput& in) {
    unsigned f = decoder.literal_fast[in.word >> (64 - LITERAL_TABLE_BITS)];
    if (f & FAST_NODE) {
        unsigned s = walk_literal(in, f & ~unsigned(FAST_NODE));
        consume(in, decoder.literal_lengths[s]);
        return s;
    }
    consume(in, int(f >> 9));
    return f & 0x1FF;
}

// A copy whose source does not run into what it writes before reading it:
// the source lies 8 or more bytes behind, or wholly ahead of the destination.
// 8-byte pieces never overlap their own source; a piece that reads bytes
// this copy has written reads them after they were written. Length >= 3.
inline void copy_apart(uint8_t* d, const uint8_t* from, uint32_t length) {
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
    uint32_t i = 0;
    for (; i + 8 < length; i += 8) std::memcpy(d + i, from + i, 8);
    std::memcpy(d + length - 8, from + length - 8, 8);
}

// Copies a match inside the window when neither index wraps and the copy
// ends before the window is full. Overlapping copies repeat what they have
// just written, as the byte-by-byte copy does.
inline void copy_match_fast(uint8_t* w, uint32_t dst, uint32_t src, uint32_t length) {
    if (src > dst) {
        // A source ahead of the destination is read before it is written
        // over, so only an overlap needs the careful forward copy.
        if (src - dst < length)
            std::memmove(w + dst, w + src, length);
        else
            copy_apart(w + dst, w + src, length);
        return;
    }
    uint32_t distance = dst - src;
    if (distance >= 8) {
        copy_apart(w + dst, w + src, length);
    } else if (distance == 1) {
        std::memset(w + dst, w[src], length);
    } else {
        while (length--) w[dst++] = w[src++];
    }
}

// A full window: progress, then out to the writer.
[[gnu::noinline]] void flush_window(BitInput in, int32_t left) {
    decoder.input = in;
    decoder.original_left = left;
    decoder.current = 0;
    show_bytes_left(in);
    report_progress(entry.original_size - uint32_t(left));
    write_output(decoder.window, WINDOW_SIZE);
}

}  // namespace

void table_error() {
    if (entry.garbled) {
        delay_seconds(5);
        fatal_error("Bad file data or bad password");
    }
    fatal_error("Bad file data");
}

void start_bit_input() {
    BitInput& in = decoder.input;
    in.word = 0;
    in.count = 0;
    in.left = entry.compressed_size;
    in.start_size = entry.compressed_size;
    in.bytes_in = 0;
    in.stream = run.archive;
    in.garbled = entry.garbled;
    in.stream_start = in.stream ? ftell(in.stream) : -1;
    refill(in);
    sync_bit_buffer();
    show_bytes_left(in);
}

void finish_bit_input() {
    BitInput& in = decoder.input;
    uint32_t taken = bytes_taken(in);
    uint32_t read = in.start_size - in.left;
    if (read != taken && in.stream) {
        if (in.stream_start >= 0)
            fseek(in.stream, in.stream_start + long(taken), SEEK_SET);
        else
            fseek(in.stream, long(taken) - long(read), SEEK_CUR);  // may be forward: taken can exceed read
    }
    in.left = in.start_size - taken;
    in.word = 0;
    in.count = 0;
    in.bytes_in = 0;
    in.start_size = in.left;
    entry.compressed_size = in.left;
}

void skip_bits(int n) {
    BitInput& in = decoder.input;
    while (n > 0) {
        refill(in);
        int step = n > 32 ? 32 : n;
        consume(in, step);
        n -= step;
    }
    refill(in);
    sync_bit_buffer();
}

uint16_t read_bits(int n) {
    uint16_t value = uint16_t(n == 0 ? 0 : decoder.bit_buffer >> (16 - n));
    skip_bits(n);
    return value;
}

void build_table(int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table, int table_size) {
    uint32_t count[17] = {};
    for (int s = 0; s < symbol_count; s++) {
        if (lengths[s] > 16) table_error();
        count[lengths[s]]++;
    }
    // The lengths must fill the code space exactly; an empty set (all
    // lengths 0) leaves the table as it was. Summed wide, so an
    // over-subscribed set cannot pass by wrapping to a multiple of 65,536.
    uint32_t start[18];
    start[1] = 0;
    for (int L = 1; L <= 16; L++) start[L + 1] = start[L] + (count[L] << (16 - L));
    if (start[17] == 0) return;
    if (start[17] != 0x10000) table_error();

    int shift = 16 - table_bits;
    uint32_t weight[17];
    for (int L = 1; L <= table_bits; L++) {
        start[L] >>= shift;
        weight[L] = 1u << (table_bits - L);
    }
    for (int L = table_bits + 1; L <= 16; L++) weight[L] = 1u << (16 - L);

    uint32_t e = start[table_bits + 1] >> shift;
    uint32_t table_end = 1u << table_bits;
    if (e != 0)
        for (uint32_t k = e; k < table_end; k++) table[k] = 0;

    uint32_t next_node = uint32_t(symbol_count);
    uint32_t mask = 1u << (15 - table_bits);
    for (int s = 0; s < symbol_count; s++) {
        int L = lengths[s];
        if (L == 0) continue;
        uint32_t code = start[L];
        uint32_t next = code + weight[L];
        if (L <= table_bits) {
            if (next > uint32_t(table_size)) table_error();
            for (uint32_t k = code; k < next; k++) table[k] = uint16_t(s);
        } else {
            uint16_t* slot = &table[code >> shift];
            for (int step = L - table_bits; step > 0; step--) {
                if (*slot == 0) {
                    if (next_node >= uint32_t(TREE_NODES)) table_error();
                    decoder.zero_branch[next_node] = 0;
                    decoder.one_branch[next_node] = 0;
                    *slot = uint16_t(next_node++);
                } else if (*slot < symbol_count) {
                    table_error();  // a code runs through a shorter one
                }
                slot = (code & mask) ? &decoder.one_branch[*slot] : &decoder.zero_branch[*slot];
                code = (code << 1) & 0xFFFF;
            }
            *slot = uint16_t(s);
        }
        start[L] = next;
    }
}

void read_small_lengths(int symbol_count, int count_bits, int zero_run_index) {
    int n = read_bits(count_bits);
    if (n == 0) {
        int v = read_bits(count_bits);
        if (v >= symbol_count) table_error();
        std::memset(decoder.small_lengths, 0, size_t(symbol_count));
        for (int k = 0; k < 256; k++) decoder.small_table[k] = uint16_t(v);
        return;
    }
    int i = 0;
    while (i < n && i < LENGTH_CODE_SYMBOLS) {
        int L = decoder.bit_buffer >> 13;
        if (L == 7) {
            for (uint16_t bit = 1u << 12; bit != 0 && (decoder.bit_buffer & bit); bit >>= 1) L++;
        }
        // Lengths beyond the alphabet are read and dropped; those in use
        // must fit a 16-bit code.
        if (L > 16 && i < symbol_count) table_error();
        skip_bits(L < 7 ? 3 : L - 3);
        decoder.small_lengths[i++] = uint8_t(L);
        if (i == zero_run_index) {
            int z = read_bits(2);
            while (z-- > 0 && i < LENGTH_CODE_SYMBOLS) decoder.small_lengths[i++] = 0;
        }
    }
    for (; i < symbol_count; i++) decoder.small_lengths[i] = 0;
    build_table(symbol_count, decoder.small_lengths, SMALL_TABLE_BITS, decoder.small_table, 256);
}

void read_literal_lengths() {
    int n = read_bits(9);
    if (n == 0) {
        int v = read_bits(9);
        if (v >= LITERAL_SYMBOLS) table_error();
        std::memset(decoder.literal_lengths, 0, sizeof decoder.literal_lengths);
        for (int k = 0; k < 4096; k++) decoder.literal_table[k] = uint16_t(v);
        return;
    }
    if (n > LITERAL_SYMBOLS) table_error();
    int i = 0;
    while (i < n) {
        BitInput& in = decoder.input;
        unsigned c = decoder.small_table[decoder.bit_buffer >> 8];
        if (c >= unsigned(LENGTH_CODE_SYMBOLS)) c = walk_small(in, c, LENGTH_CODE_SYMBOLS);
        skip_bits(decoder.small_lengths[c]);
        if (c >= 3) {
            decoder.literal_lengths[i++] = uint8_t(c - 2);
            continue;
        }
        int run_length = c == 0 ? 1 : c == 1 ? read_bits(4) + 3 : read_bits(9) + 20;
        if (i + run_length > LITERAL_SYMBOLS) table_error();
        std::memset(decoder.literal_lengths + i, 0, size_t(run_length));
        i += run_length;
    }
    for (; i < LITERAL_SYMBOLS; i++) decoder.literal_lengths[i] = 0;
    build_table(LITERAL_SYMBOLS, decoder.literal_lengths, LITERAL_TABLE_BITS, decoder.literal_table, 4096);
}

// The single-step operations read the tables themselves, not their fast
// copies, so they also serve tables read outside a block header.
uint16_t decode_symbol() {
    if (decoder.block_left == 0) read_block_header();
    decoder.block_left--;
    BitInput& in = decoder.input;
    unsigned s = decoder.literal_table[in.word >> (64 - LITERAL_TABLE_BITS)];
    if (s >= unsigned(LITERAL_SYMBOLS)) s = walk_literal(in, s);
    consume(in, decoder.literal_lengths[s]);
    refill(in);
    sync_bit_buffer();
    return uint16_t(s);
}

uint16_t decode_position() {
    BitInput& in = decoder.input;
    unsigned j = decoder.small_table[in.word >> (64 - SMALL_TABLE_BITS)];
    if (j >= unsigned(POSITION_SYMBOLS)) j = walk_small(in, j, POSITION_SYMBOLS);
    consume(in, decoder.small_lengths[j]);
    refill(in);
    sync_bit_buffer();
    unsigned p = j == 0 ? 0 : (1u << (j - 1)) + read_bits(int(j) - 1);
    sync_bit_buffer();
    return uint16_t(p);
}

void decode_data() {
    DecoderState& d = decoder;
    d.block_left = 0;
    start_bit_input();
    report_progress(0);
    d.original_left = int32_t(entry.original_size);
    d.current = 0;

    // The loop works on local copies; the record is brought up to date
    // before anything outside the loop can look at it.
    BitInput in = d.input;
    uint8_t* const w = d.window;
    int32_t left = d.original_left;
    uint32_t cur = 0;
    uint16_t block_left = 0;

    while (left > 0) {
        if (in.count < STEP_BITS) refill(in);
        if (block_left == 0) {
            d.input = in;
            sync_bit_buffer();
            read_block_header();
            in = d.input;
            block_left = d.block_left;
            refill(in);
        }
        block_left--;
        unsigned s = next_symbol(in);
        if (s < 256) {
            w[cur++] = uint8_t(s);
            left--;
            if (cur == uint32_t(WINDOW_SIZE)) {
                cur = 0;
                flush_window(in, left);
            }
            continue;
        }
        uint32_t length = s - 253;
        left -= int32_t(length);
        uint32_t p = next_position(in);
        // A position beyond the window would copy from outside it.
        if (p >= uint32_t(WINDOW_SIZE)) {
            d.input = in;
            table_error();
        }
        uint32_t src = cur >= p + 1 ? cur - p - 1 : cur + WINDOW_SIZE - p - 1;
        if (cur < FAST_COPY_LIMIT && src + length <= uint32_t(WINDOW_SIZE)) {
            copy_match_fast(w, cur, src, length);
            cur += length;
            continue;
        }
        while (length--) {
            w[cur++] = w[src++];
            if (cur == uint32_t(WINDOW_SIZE)) {
                cur = 0;
                flush_window(in, left);
            }
            if (src == uint32_t(WINDOW_SIZE)) src = 0;
        }
    }
    d.input = in;
    d.block_left = block_left;
    d.original_left = left;
    d.current = uint16_t(cur);
    sync_bit_buffer();
    finish_bit_input();
    if (cur > 0) write_output(w, cur);
}
