// An independent, deliberately plain reader of the compressed bit stream,
// so the compressor's output is checked against the syntax itself and not
// only against the module's decoder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct RefStats {
    size_t blocks = 0;
    std::vector<size_t> block_symbols;
    // The longest code seen in any set, the small ones included.
    int max_code_length = 0;
    uint64_t bits_used = 0;
};

struct RefBits {
    // Not owned: the bytes must outlive the reader.
    const std::vector<uint8_t>* data;
    uint64_t pos = 0;  // in bits
};

// Takes the highest bit of each byte first. Bits past the end read as zero, so running out of data
// raises no error here.
inline uint32_t ref_peek(const RefBits& b, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t p = b.pos + uint64_t(i);
        uint32_t bit = 0;
        if (p / 8 < b.data->size()) bit = ((*b.data)[p / 8] >> (7 - p % 8)) & 1;
        v = (v << 1) | bit;
    }
    return v;
}

inline uint32_t ref_get(RefBits& b, int n) {
    uint32_t v = ref_peek(b, n);
    b.pos += uint64_t(n);
    return v;
}

struct RefCode {
    std::vector<uint8_t> lengths;
    // Such a symbol is implied and takes no bits from the stream; -1 means that the set has real
    // codes.
    int single = -1;  // the symbol of a count-0 set
    // Filled from the lengths once the set is read: how many codes each
    // length has, and the symbols in code order (by length, then symbol).
    uint32_t count[17] = {};
    std::vector<int> by_code;
};

// Checks that the lengths fill the code space exactly and lists the codes.
inline void ref_finish_code(RefCode& c, RefStats& st, const char* what) {
    if (c.single >= 0) return;
    uint64_t space = 0;
    for (uint8_t l : c.lengths)
        if (l) {
            if (l > 16) throw std::runtime_error(std::string(what) + ": code longer than 16");
            // A code of length l covers 2^(16 - l) of the 65536 slots. Lengths 1, 2, 2 give 32768
            // + 16384 + 16384, exactly full.
            space += uint64_t(1) << (16 - l);
            if (l > st.max_code_length) st.max_code_length = l;
            ++c.count[l];
        }
    if (space != 65536) throw std::runtime_error(std::string(what) + ": code space not filled exactly");
    for (int len = 1; len <= 16; ++len)
        for (size_t s = 0; s < c.lengths.size(); ++s)
            if (c.lengths[s] == len) c.by_code.push_back(int(s));
}

// Canonical decode: codes by length, then symbol; bits read one at a time.
inline int ref_symbol(RefBits& b, const RefCode& c) {
    if (c.single >= 0) return c.single;
    uint32_t code = 0, first = 0, index = 0;
    for (int len = 1; len <= 16; ++len) {
        code = (code << 1) | ref_get(b, 1);
        // `first` is the lowest code of this length, `index` its place in by_code. With lengths 1,
        // 2, 2 for symbols 0, 1, 2, the bits 10 miss at length 1; then first = 2 and index = 1, so
        // code 2 gives by_code[1], symbol 1.
        if (code - first < c.count[len]) return c.by_code[index + (code - first)];
        index += c.count[len];
        first = (first + c.count[len]) << 1;
    }
    throw std::runtime_error("no code matches");
}

inline RefCode ref_small_set(RefBits& b, int symbols, int zero_run_index, RefStats& st) {
    RefCode c;
    int n = int(ref_get(b, 5));
    if (n == 0) {
        c.single = int(ref_get(b, 5));
        if (c.single >= symbols) throw std::runtime_error("single symbol out of range");
        return c;
    }
    c.lengths.assign(19, 0);
    int i = 0;
    while (i < n && i < 19) {
        int l = int(ref_get(b, 3));
        // Seven is extended by one for each 1 bit up to a 0: 111 110 makes 9.
        if (l == 7)
            while (ref_get(b, 1)) ++l;
        c.lengths[size_t(i++)] = uint8_t(l);
        // After that many lengths, two bits say how many more (0 to 3) stay zero. An index of -1
        // never matches.
        if (i == zero_run_index) i += int(ref_get(b, 2));
    }
    c.lengths.resize(size_t(symbols));
    ref_finish_code(c, st, "small set");
    return c;
}

// Decodes `size` bytes; throws on any departure from the syntax.
inline std::vector<uint8_t> ref_decode(const std::vector<uint8_t>& data, size_t size, RefStats* stats = nullptr) {
    RefStats st;
    RefBits b{&data};
    std::vector<uint8_t> out;
    size_t block_left = 0;
    RefCode lit, pos;
    while (out.size() < size) {
        if (block_left == 0) {
            // Counts symbols, not bytes: a match is one symbol, however long. All three codes are
            // read anew for each block.
            block_left = ref_get(b, 16);
            if (block_left == 0) throw std::runtime_error("block of 65536 symbols");
            st.block_symbols.push_back(block_left);
            ++st.blocks;
            RefCode lc = ref_small_set(b, 19, 3, st);
            int n = int(ref_get(b, 9));
            lit = RefCode();
            if (n == 0) {
                lit.single = int(ref_get(b, 9));
                if (lit.single >= 510) throw std::runtime_error("literal single out of range");
            } else {
                if (n > 510) throw std::runtime_error("literal count above 510");
                lit.lengths.assign(510, 0);
                int i = 0;
                while (i < n) {
                    int c = ref_symbol(b, lc);
                    if (c >= 3) {
                        // Symbols 0 to 2 stand for runs of zeros, so 3 means length 1 and 18 means
                        // length 16.
                        lit.lengths[size_t(i++)] = uint8_t(c - 2);
                    } else {
                        // One zero, 3 to 18 zeros, or 20 to 531; the check below keeps the longest
                        // runs inside the 510 symbols.
                        int z = c == 0 ? 1 : c == 1 ? int(ref_get(b, 4)) + 3 : int(ref_get(b, 9)) + 20;
                        if (i + z > 510) throw std::runtime_error("zero run past the alphabet");
                        i += z;
                    }
                }
                ref_finish_code(lit, st, "literal set");
            }
            pos = ref_small_set(b, 17, -1, st);
        }
        --block_left;
        int s = ref_symbol(b, lit);
        if (s < 256) {
            out.push_back(uint8_t(s));
            continue;
        }
        // Symbol 256 is a match of 3 bytes, 509 one of 256.
        size_t len = size_t(s - 253);
        int j = ref_symbol(b, pos);
        // `j` is the number of significant bits in the position, the top one implied: 5 reads four
        // more bits and gives 16 to 31.
        size_t p = j == 0 ? 0 : (size_t(1) << (j - 1)) + ref_get(b, j - 1);
        if (p >= 26624) throw std::runtime_error("position beyond the window");
        if (p + 1 > out.size()) throw std::runtime_error("match before the entry's start");
        if (out.size() + len > size) throw std::runtime_error("match past the end");
        // One byte at a time, because a match may overlap its own output: p = 0 repeats the last
        // byte len times.
        for (size_t k = 0; k < len; ++k) out.push_back(out[out.size() - p - 1]);
    }
    st.bits_used = b.pos;
    // Filled in only on success; after a throw the caller's stats are untouched.
    if (stats) *stats = st;
    return out;
}
